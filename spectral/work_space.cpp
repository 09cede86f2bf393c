#include "spectral/work_space.h"

#include <sys/mman.h>

#include <cblas.h>

#include <string>

#include "support/ferror.h"

namespace da::work_space {

namespace {
struct state_t {
  bool blas_reserved = false;
};
state_t& state() {
  static state_t s;
  return s;
}
}  // namespace

void require_room(std::string_view where, std::size_t bytes, std::string_view what) {
  // Mapped and given back at once: the library's own call right after finds
  // the room (the programs run no threads).
  void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) ferror::out_of_memory(where, what);
  ::munmap(room, bytes);
}

void reserve_blas_buffer(std::string_view where) {
  if (state().blas_reserved) return;
  // The same mapping the library makes first.
  require_room(where, BLAS_BUFFER_BYTES,
               "the work buffer of the BLAS library (" + std::to_string(BLAS_BUFFER_BYTES >> 20) +
                   " MiB)");
  // The smallest level-3 call: every one of them takes the buffer, whatever
  // its size (a small matrix product may be done without it).
  const double a = 1.0;
  double c = 0.0;
  cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, 1, 1, 1.0, &a, 1, 0.0, &c, 1);
  state().blas_reserved = true;
}

}  // namespace da::work_space
