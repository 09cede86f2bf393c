// Observation records as the two tools see them: the 76 bytes of a record as
// they stand in the file (machine byte order), and their fields.
#pragma once

#include <array>
#include <string>

#include "obs/grid_obs.h"
#include "support/recio.h"

namespace da::obs_records {

using grid_obs::raw_obs;
using grid_obs::RAW_OBS_BYTES;

// The 76 bytes of the next record; false at the end of the file.  A record
// of any other length is a damaged file: the program ends with the record
// layer's error line.
bool next_record_bytes(recio::reader& r, std::string& bytes);

// The fields of a record's bytes.
raw_obs decode(const std::string& bytes);

// A fixed-length text of the record as a string of its full length.
template <std::size_t N>
std::string text(const std::array<char, N>& a) {
  return std::string(a.data(), N);
}

}  // namespace da::obs_records
