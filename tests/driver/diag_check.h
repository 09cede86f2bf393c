// Helpers of the end-to-end tests: lokan's failure table and observation
// counts, and the sections of a diagnostics file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recio.h"
#include "tests/driver/run_program.h"
#include "tests/testkit.h"

namespace e2e {

// lokan, run in the folder cwd.
inline runprog::result lokan(const std::vector<std::string>& args, const std::string& cwd) {
  return runprog::run(LOKAN_EXE, args, cwd);
}

// Lines of the diagnostics file that begin with the given word and a blank.
inline int count_records(const std::vector<std::string>& lines, const std::string& word) {
  int n = 0;
  for (const auto& l : lines)
    if (l.rfind(word + " ", 0) == 0) ++n;
  return n;
}

// The count in front of a line of the failure table.
inline int table_count(const std::string& out, const std::string& text) {
  for (const auto& l : runprog::lines(out))
    if (l.size() > 9 && l.substr(9) == text) return std::stoi(l.substr(0, 8));
  return -1;
}

// Latitudes of the observations of a file (global or strip form).
inline std::vector<float> obs_latitudes(const std::string& path) {
  da::recio::reader r(path, da::recio::byte_order::native);
  r.require_record("header");
  std::vector<float> phi;
  while (r.next_record()) {
    r.skip(20);
    phi.push_back(r.get_f32());
  }
  return phi;
}

// Checks the sections of a diagnostics file and their counts: header,
// point groups (one per point with observations), rms blocks when a nature
// run was named, then the observation records.
// The observations left after the level placement, as lokan reports them.
inline int placed_obs(const std::string& out) {
  for (const auto& l : runprog::lines(out))
    if (l.size() > 8 && l.substr(8) == " observations retained with 1 <= sigma <= LEVS")
      return std::stoi(l.substr(0, 8));
  return -1;
}

inline void check_diag_sections(const std::string& path, const std::string& out, int asouth, int anorth,
                         bool with_rms, int min_obs_records, int max_obs_records) {
  const auto lines = runprog::lines(testkit::read_file(path));
  ASSERT_GT(lines.size(), 13u);
  EXPECT_EQ(lines[0], "#diagnostics package: version 09/24/05");
  enum { HEADER, POINTS, RMS, OBS } section = HEADER;
  int rms_lines = 0, o = 0, r = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (section == HEADER && l[0] != '#') section = POINTS;
    if (l == "#rms var lat lev value") {
      ASSERT_EQ(section, POINTS) << "rms section out of order";
      section = RMS;
      continue;
    }
    if (l.rfind("#o|r", 0) == 0) {
      ASSERT_TRUE(section == POINTS || section == RMS) << "observation heading out of order";
      EXPECT_EQ(l, "#o|r    lambda     phi      z      value       sdev  back mean  back sdev"
                   "  anal mean  anal sdev nature val");
      section = OBS;
      continue;
    }
    switch (section) {
      case HEADER: EXPECT_EQ(l[0], '#'); break;
      case POINTS: {
        const std::string w = l.substr(0, l.find(' '));
        EXPECT_TRUE(w == "loc" || w == "p" || w == "failed:" || w == "F") << l;
        break;
      }
      case RMS:
        EXPECT_EQ(l.rfind("rms ", 0), 0u) << l;
        ++rms_lines;
        break;
      case OBS:
        if (l[0] == 'o') ++o;
        else if (l[0] == 'r') ++r;
        else ADD_FAILURE() << "unexpected observation record " << l;
        break;
    }
  }
  ASSERT_EQ(section, OBS);
  const int groups = count_records(lines, "loc");
  EXPECT_EQ(count_records(lines, "p"), groups);
  EXPECT_EQ(groups, table_count(out, "total attempts") - table_count(out, "patches with no observations"));
  EXPECT_EQ(rms_lines, with_rms ? 7 * (anorth - asouth + 1) : 0);
  EXPECT_GE(o + r, min_obs_records);
  EXPECT_LE(o + r, max_obs_records);
}

}  // namespace e2e
