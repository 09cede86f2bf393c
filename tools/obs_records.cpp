#include "tools/obs_records.h"

#include <cstring>

namespace da::obs_records {

bool next_record_bytes(recio::reader& r, std::string& bytes) {
  if (!r.next_record()) return false;
  if (r.record_bytes() < RAW_OBS_BYTES)
    r.fail("record " + std::to_string(r.record_number()) + " is too short (" +
           std::to_string(r.record_bytes()) + " bytes, an observation needs 76)");
  bytes = r.get_chars(RAW_OBS_BYTES);
  return true;
}

raw_obs decode(const std::string& bytes) {
  raw_obs o;
  std::memcpy(&o, bytes.data(), RAW_OBS_BYTES);
  return o;
}

}  // namespace da::obs_records
