#include "tools/obsprint.h"

#include <cstdio>
#include <string>

#include "support/command_line_support.h"
#include "support/ferror.h"
#include "support/recio.h"
#include "support/textfmt.h"
#include "tools/obs_records.h"

namespace da::obsprint {

using namespace textfmt;

namespace {

// Record texts are listed as they stand, NUL bytes included: the listing
// shows the file's bytes, not a message.
void put_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

// Header values of either form; the global form covers rows 1..94 and
// carries no count.
struct header {
  int seqid = 0, istart = 1, istop = 94, nobs = 0;
};

header read_header(recio::reader& r, bool strip) {
  r.require_record("header record");
  const int need = strip ? grid_obs::OBS_HEADER_BYTES : grid_obs::GLOBAL_OBS_HEADER_BYTES;
  if (r.record_bytes() < need)
    r.fail("header record is too short (" + std::to_string(r.record_bytes()) + " bytes, the " +
           (strip ? "strip form needs 20)" : "global form needs 4)"));
  header h;
  if (strip) {
    r.skip(4);  // the tag is neither checked nor shown
    h.seqid = r.get_i32();
    h.istart = r.get_i32();
    h.istop = r.get_i32();
    h.nobs = r.get_i32();
  } else {
    h.seqid = r.get_i32();
  }
  return h;
}

const std::string COLUMN_LINE = A("#") + X(4) + A("k") + A(" type") + X(3) + A("x_grd") + X(3) +
                                A("y_grd") + X(3) + A("sigma") + X(3) + A("lambda") + X(5) +
                                A("phi") + X(6) + A("value") + X(6) + A("stdev") + X(6) +
                                A("p_lev") + X(6) + A("prss") + A(" qcm") + A("  cat") +
                                A(" field");

std::string record_line(int k, const grid_obs::raw_obs& o) {
  // Levels of 29 or more (and not-a-number) are no model level.
  std::string sigma = o.sigma < 29.0f ? F(o.sigma, 7, 3) : A("  undef");
  return I(k, 7) + I(o.typecode, 5) + F(o.x_grd, 8, 3) + F(o.y_grd, 8, 3) + A(sigma) + X(1) +
         F(o.lambda, 8, 3) + F(o.phi, 8, 3) + E(o.value, 11, 3) + E(o.sdev, 11, 3) +
         F(o.p_lev, 11, 3) + F(o.prss, 11, 3) + X(1) + F(o.qcm, 4, 1) + X(1) + I(o.cat, 5) + X(1) +
         A(rtrim(obs_records::text(o.field)));
}

}  // namespace

void usage() { std::fputs("obsprint: [-a (all obs/global grid)] obsfile\n", stderr); }

void parseline(int& strip_header, std::string& file) {
  strip_header = 1;
  int iopt = 0, optind = 1;
  std::string optarg;
  for (;;) {
    command_line_support::getopt(iopt, optarg, optind, "a");
    if (iopt < 0) break;
    if (iopt == 'a') {
      strip_header = 0;
    } else {
      usage();
    }
  }
  file = command_line_support::get_arg(optind);
  if (optind > command_line_support::arg_count())
    ferror::fexit("missing argument: the observation file", ferror::IO_STATUS);
}

int run() {
  int strip_header = 1;
  std::string file;
  parseline(strip_header, file);
  file = std::string(rtrim(file));
  recio::reader r(file, recio::byte_order::native);
  header h = read_header(r, strip_header == 1);
  put_line(A("data file: ") + A(file));
  put_line(A("sequence number: ") + I(h.seqid) + A(" starting lat: ") + I(h.istart) +
           A(" ending lat: ") + I(h.istop) + A(" nobs: ") + I(h.nobs));
  // Every record to the end of the file is listed; the header count is not used.
  std::string bytes;
  for (int k = 0; obs_records::next_record_bytes(r, bytes);) {
    if (k % 50 == 0) put_line(COLUMN_LINE);
    ++k;
    put_line(record_line(k, obs_records::decode(bytes)));
  }
  return 0;
}

}  // namespace da::obsprint
