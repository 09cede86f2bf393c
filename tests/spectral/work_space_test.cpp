// The BLAS library's work buffer, taken at start-up so that the library never
// wants it when the address space is full (it would retry without end).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cblas.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/command_line_support.h"
#include "spectral/work_space.h"

namespace {

// Bytes of address space the process holds now.
long long address_space_used() {
  long long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f || std::fscanf(f, "%lld", &pages) != 1) std::abort();
  std::fclose(f);
  return pages * ::sysconf(_SC_PAGESIZE);
}

// Lets the address space grow by extra bytes at most from now on.
void limit_growth(long long extra) {
  const auto lim = static_cast<rlim_t>(address_space_used() + extra);
  const rlimit r{lim, lim};
  if (::setrlimit(RLIMIT_AS, &r) != 0) std::abort();
}

// A matrix product large enough to need the library's work buffer.
double product() {
  const int n = 64;
  std::vector<double> a(n * n, 1.0), c(n * n, 0.0);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, a.data(), n, a.data(), n,
              0.0, c.data(), n);
  return c[0];
}

}  // namespace

// Each runs in a process of its own (death tests re-run the test program), in
// which no BLAS routine was called before; a run still going after 30 s is
// ended by SIGALRM, which fails the test.
TEST(WorkSpaceDeathTest, TakenAtStartUpTheBufferServesAFullAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
  EXPECT_EXIT(
      {
        ::alarm(30);
        da::work_space::reserve_blas_buffer("start-up");
        limit_growth(std::int64_t{8} << 20);
        std::exit(product() == 64.0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(WorkSpaceDeathTest, NoRoomForTheBufferStopsWithALine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
  EXPECT_EXIT(
      {
        ::alarm(30);
        limit_growth(std::int64_t{64} << 20);
        const char* argv[] = {"prog"};
        std::exit(da::command_line_support::run_main(1, argv, [] {
          da::work_space::reserve_blas_buffer("start-up");
          return 0;
        }));
      },
      testing::ExitedWithCode(2),
      "^prog: start-up: out of memory for the work buffer of the BLAS library \\(128 MiB\\)\n$");
}
