// Work space that the numerical libraries take for themselves, taken at
// start-up.
//
// The BLAS library maps one work buffer the first time a routine needs one and
// keeps it for the rest of the run; when that mapping fails (an address-space
// limit, as batch systems set) it retries without end, so a run short of
// memory would wait forever at its first analysis or transform.  The FFT
// library aborts when its planner finds no memory.  Programs that use them
// make them take their space before the large arrays are allocated: it is then
// either taken while there is room, or the run ends at once with a line saying
// that memory ran out.
#pragma once

#include <cstddef>
#include <string_view>

namespace da::work_space {

// Bytes of the BLAS library's work buffer (the serial OpenBLAS's fixed size).
constexpr std::size_t BLAS_BUFFER_BYTES = std::size_t{128} << 20;

// Checks that a mapping of bytes fits in the address space now; when it does
// not, stops with "<where>: out of memory for <what>", status 2.
void require_room(std::string_view where, std::size_t bytes, std::string_view what);

// Makes the BLAS library take its work buffer now, after require_room for it
// ("the work buffer of the BLAS library (128 MiB)").  Calls after the first
// do nothing: the library keeps the buffer.
void reserve_blas_buffer(std::string_view where);

}  // namespace da::work_space
