#include "tools/obsclip.h"

#include <string>
#include <vector>

#include "support/command_line_support.h"
#include "support/ferror.h"
#include "support/recio.h"
#include "support/replace.h"
#include "support/textfmt.h"
#include "tools/obs_records.h"

namespace da::obsclip {

bool selected(const grid_obs::raw_obs& o) {
  const std::string field = obs_records::text(o.field);
  return textfmt::trim(field) == "T" && 164.0f <= o.lambda && o.lambda <= 165.0f && -77.0f <= o.phi &&
         o.phi <= -74.0f;
}

int run() {
  if (command_line_support::arg_count() < 2)
    ferror::fexit("missing arguments: input and output observation files", ferror::IO_STATUS);
  const std::string in(textfmt::rtrim(command_line_support::get_arg(1)));
  const std::string out(textfmt::rtrim(command_line_support::get_arg(2)));
  command_line_support::require_file_name(in, "input file argument");
  command_line_support::require_file_name(out, "output file argument");
  // Clipping a file onto itself would lose all it held outside the box.
  command_line_support::refuse_outputs_under_one_name({{"output file " + out, out}},
                                                      {{"input file " + in, in}});

  // The whole input is read before the output is opened, so that an input
  // that turns out damaged leaves the output as it was.
  recio::reader r(in, recio::byte_order::native);
  r.require_record("header record");
  if (r.record_bytes() < 4)
    r.fail("header record is too short (" + std::to_string(r.record_bytes()) +
           " bytes, 4 needed)");
  // The header's first word alone: a sequence id, or a strip file's tag.
  const std::int32_t word = r.get_i32();
  std::vector<std::string> kept;
  std::string bytes;
  while (obs_records::next_record_bytes(r, bytes))
    if (selected(obs_records::decode(bytes))) kept.push_back(bytes);

  recio::writer w(out, recio::byte_order::native);
  w.begin_record(4);
  w.put_i32(word);
  w.end_record();
  for (const auto& b : kept) {
    w.begin_record(grid_obs::RAW_OBS_BYTES);
    w.put_chars(b, grid_obs::RAW_OBS_BYTES);
    w.end_record();
  }
  w.close();
  replace::put_held_outputs_in_place();
  return 0;
}

}  // namespace da::obsclip
