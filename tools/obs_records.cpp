/*
 * Reads each observation record as exactly its 76 raw bytes after a length check, and copies those
 * bytes into a raw_obs.
 */
#include "tools/obs_records.h"

#include <cstring>

namespace da::obs_records {

bool next_record_bytes(recio::reader& r, std::string& bytes) {
  if (!r.next_record()) return false;
  r.require_length(RAW_OBS_BYTES, "an observation");
  bytes = r.get_chars(RAW_OBS_BYTES);
  return true;
}

raw_obs decode(const std::string& bytes) {
  raw_obs o;
  std::memcpy(&o, bytes.data(), RAW_OBS_BYTES);
  return o;
}

}  // namespace da::obs_records
