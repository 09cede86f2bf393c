#include "support/recio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testkit.h"

using namespace da;
using recio::byte_order;

namespace {

using bytes = std::vector<unsigned char>;

std::string as_text(const bytes& b) { return std::string(b.begin(), b.end()); }

bytes file_bytes(const std::string& path) {
  std::string s = testkit::read_file(path);
  return bytes(s.begin(), s.end());
}

// A 4-byte marker laid out by hand in the given order.
bytes marker(std::int32_t v, bool big) {
  auto u = static_cast<std::uint32_t>(v);
  bytes b{static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
          static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  if (big) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Lowers the sub-record size for one test and puts it back afterwards.
struct subrecord_limit {
  std::int64_t saved = recio::max_subrecord();
  explicit subrecord_limit(std::int64_t n) { recio::set_max_subrecord(n); }
  ~subrecord_limit() { recio::set_max_subrecord(saved); }
};

// What a reader's error path reports.
testkit::outcome read_all(const std::string& path, byte_order order,
                          const std::function<void(recio::reader&)>& body) {
  return testkit::capture([&] {
    recio::reader r(path, order);
    body(r);
  });
}

}  // namespace

// One record {int 1, real 1.5, double -2.0, "ab  "} and an empty record, in
// both byte orders, against bytes laid out by hand; then read back.
TEST(Recio, RoundTripBothOrdersMatchesHandBuiltBytes) {
  static_assert(std::endian::native == std::endian::little, "hand-built bytes assume x86");
  testkit::tmpdir dir;
  for (bool big : {false, true}) {
    byte_order order = big ? byte_order::big : byte_order::native;
    std::string path = dir.file(big ? "big" : "native");
    {
      recio::writer w(path, order);
      w.begin_record(4 + 4 + 8 + 4);
      w.put_i32(1);
      w.put_f32(1.5f);
      w.put_f64(-2.0);
      w.put_chars("ab", 4);
      w.end_record();
      w.begin_record(0);
      w.end_record();
      w.close();
    }
    bytes one = big ? bytes{0, 0, 0, 1} : bytes{1, 0, 0, 0};
    bytes f15 = big ? bytes{0x3F, 0xC0, 0, 0} : bytes{0, 0, 0xC0, 0x3F};
    bytes dm2 = big ? bytes{0xC0, 0, 0, 0, 0, 0, 0, 0} : bytes{0, 0, 0, 0, 0, 0, 0, 0xC0};
    bytes expect = cat({marker(20, big), one, f15, dm2, {'a', 'b', ' ', ' '}, marker(20, big),
                        marker(0, big), marker(0, big)});
    EXPECT_EQ(file_bytes(path), expect) << (big ? "big" : "native");

    recio::reader r(path, order);
    ASSERT_TRUE(r.next_record());
    EXPECT_EQ(r.record_bytes(), 20);
    EXPECT_EQ(r.get_i32(), 1);
    EXPECT_EQ(r.get_f32(), 1.5f);
    EXPECT_EQ(r.get_f64(), -2.0);
    EXPECT_EQ(r.remaining(), 4);
    EXPECT_EQ(r.get_chars(4), "ab  ");
    ASSERT_TRUE(r.next_record());
    EXPECT_EQ(r.record_bytes(), 0);
    EXPECT_EQ(r.record_number(), 2);
    EXPECT_FALSE(r.next_record());
  }
}

// A reader may take fewer values than a record holds: the rest is passed over.
TEST(Recio, TakingFewerValuesMovesToTheNextRecord) {
  testkit::tmpdir dir;
  std::string path = dir.file("f");
  {
    recio::writer w(path, byte_order::native);
    std::int32_t v[5] = {1, 2, 3, 4, 5};
    w.begin_record(20);
    w.put(v, 5);
    w.end_record();
    w.begin_record(4);
    w.put_i32(9);
    w.end_record();
    w.close();
  }
  recio::reader r(path, byte_order::native);
  r.require_record("first");
  r.skip(4);
  EXPECT_EQ(r.get_i32(), 2);
  r.require_record("second");
  EXPECT_EQ(r.get_i32(), 9);
  EXPECT_FALSE(r.next_record());
}

// Sub-records of 6 bytes, big-endian: a record of three integers is split
// 6 + 6 with the second integer straddling the boundary.
TEST(Recio, SubRecordsBigEndianWithStraddlingValue) {
  subrecord_limit limit(6);
  testkit::tmpdir dir;
  std::string path = dir.file("sub");
  {
    recio::writer w(path, byte_order::big);
    std::int32_t v[3] = {1, 0x01020304, 3};
    w.begin_record(12);
    w.put(v, 3);
    w.end_record();
    w.begin_record(4);
    w.put_i32(7);
    w.end_record();
    w.close();
  }
  bytes expect = cat({marker(-6, true), {0, 0, 0, 1, 1, 2}, marker(6, true),  //
                      marker(6, true), {3, 4, 0, 0, 0, 3}, marker(-6, true),  //
                      marker(4, true), {0, 0, 0, 7}, marker(4, true)});
  EXPECT_EQ(file_bytes(path), expect);

  recio::reader r(path, byte_order::big);
  ASSERT_TRUE(r.next_record());
  EXPECT_EQ(r.record_bytes(), 12);
  std::int32_t v[3];
  r.get(v, 3);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 0x01020304);
  EXPECT_EQ(v[2], 3);
  ASSERT_TRUE(r.next_record());
  EXPECT_EQ(r.get_i32(), 7);
  EXPECT_FALSE(r.next_record());
}

// Three sub-records: the middle one is marked negative at both ends (it goes
// on, and it continues), as a Fortran run-time library lays out five integers
// with sub-records of 8 bytes.
TEST(Recio, MiddleSubRecordIsNegativeAtBothEnds) {
  subrecord_limit limit(8);
  testkit::tmpdir dir;
  std::string path = dir.file("three");
  {
    recio::writer w(path, byte_order::native);
    std::int32_t v[5] = {1, 2, 3, 4, 5};
    w.begin_record(20);
    w.put(v, 5);
    w.end_record();
    w.close();
  }
  bytes expect = cat({marker(-8, false), {1, 0, 0, 0, 2, 0, 0, 0}, marker(8, false),
                      marker(-8, false), {3, 0, 0, 0, 4, 0, 0, 0}, marker(-8, false),
                      marker(4, false), {5, 0, 0, 0}, marker(-4, false)});
  EXPECT_EQ(file_bytes(path), expect);
  recio::reader r(path, byte_order::native);
  r.require_record("five integers");
  EXPECT_EQ(r.record_bytes(), 20);
  r.skip(12);
  EXPECT_EQ(r.get_i32(), 4);
  EXPECT_EQ(r.get_i32(), 5);
  EXPECT_FALSE(r.next_record());
}

// Doubles and texts across several sub-records of 5 bytes; a partly read
// split record is left cleanly.
TEST(Recio, SubRecordsRoundTripPartialReads) {
  subrecord_limit limit(5);
  testkit::tmpdir dir;
  for (byte_order order : {byte_order::native, byte_order::big}) {
    std::string path = dir.file("sub");
    std::vector<double> d = {1.25, -3.5, 1e300, 0.1};
    {
      recio::writer w(path, order);
      w.begin_record(32 + 7);
      w.put(d.data(), 4);
      w.put_chars("abcdefg", 7);
      w.end_record();
      w.begin_record(32);
      w.put(d.data(), 4);
      w.end_record();
      w.close();
    }
    // 39 bytes in sub-records of 5: 8 sub-records, the last of 4 bytes.
    EXPECT_EQ(file_bytes(path).size(), 39u + 8 * 8 + 32 + 7 * 8);
    recio::reader r(path, order);
    ASSERT_TRUE(r.next_record());
    EXPECT_EQ(r.record_bytes(), 39);
    std::vector<double> back(4);
    r.get(back.data(), 4);
    EXPECT_EQ(back, d);
    EXPECT_EQ(r.get_chars(7), "abcdefg");
    ASSERT_TRUE(r.next_record());
    r.skip(8);
    EXPECT_EQ(r.get_f64(), -3.5);  // bytes 9..16 lie in three sub-records
    r.skip(3);
    EXPECT_EQ(r.remaining(), 13);
    EXPECT_FALSE(r.next_record());
  }
}

// Values put out of order land where put in order would have put them: the
// framing is laid out by hand from the rule (a sub-record's leading length is
// negative when the record goes on, its trailing one when it continues an
// earlier one), with records before and after the placed one, in both byte
// orders, with sub-records that split values and with none.
TEST(Recio, ValuesPutOutOfOrderLandInTheirPlaces) {
  testkit::tmpdir dir;
  struct placement {
    const char* name;
    std::vector<std::pair<int, int>> puts;  // (first value, count), values 0..6
  };
  const placement orders[] = {
      {"in order", {{0, 3}, {3, 2}, {5, 2}}},
      {"backwards", {{5, 2}, {3, 2}, {0, 3}}},
      {"middle first", {{2, 3}, {0, 2}, {5, 2}}},
      {"first in order, then the last, then the middle", {{0, 1}, {6, 1}, {1, 5}}},
  };
  const float v[7] = {1.5f, -2.0f, 3.25f, 0.0f, -0.0f, 1e30f, 7.0f};
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{8}, std::int64_t{6}})
    for (bool big : {false, true})
      for (const placement& c : orders) {
        SCOPED_TRACE(std::string(c.name) + (big ? ", big" : ", native") + ", sub-records of " +
                     std::to_string(limit));
        subrecord_limit sub(limit > 0 ? limit : recio::max_subrecord());
        const byte_order order = big ? byte_order::big : byte_order::native;
        const std::string path = dir.file("placed");
        {
          recio::writer w(path, order);
          ASSERT_TRUE(w.can_place());
          w.begin_record(4);
          w.put_i32(9);
          w.end_record();
          w.begin_record(28);
          for (auto [first, count] : c.puts) w.put_at(4 * first, v + first, static_cast<std::size_t>(count));
          w.end_record();
          w.begin_record(4);
          w.put_i32(11);
          w.end_record();
          w.close();
        }
        // The expected bytes: each record's bytes cut into sub-records of the limit.
        auto framed = [&](const bytes& body) {
          const std::size_t step = limit > 0 ? static_cast<std::size_t>(limit) : body.size();
          bytes out;
          const std::size_t nsub = std::max<std::size_t>(1, (body.size() + step - 1) / step);
          for (std::size_t s = 0; s < nsub; ++s) {
            const std::size_t from = s * step, len = std::min(step, body.size() - from);
            const auto n = static_cast<std::int32_t>(len);
            out = cat({out, marker(s + 1 < nsub ? -n : n, big),
                       bytes(body.begin() + static_cast<long>(from), body.begin() + static_cast<long>(from + len)),
                       marker(s == 0 ? n : -n, big)});
          }
          return out;
        };
        auto word = [&](std::uint32_t u) { return marker(static_cast<std::int32_t>(u), big); };
        bytes values;
        for (float x : v) values = cat({values, word(std::bit_cast<std::uint32_t>(x))});
        EXPECT_EQ(file_bytes(path), cat({framed(word(9)), framed(values), framed(word(11))}));
      }
}

// A file that cannot be positioned (a FIFO, written in place) takes values
// put in order, and refuses one put out of order.
TEST(Recio, FifoTakesValuesInOrderOnly) {
  testkit::tmpdir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so that opening it for writing does not wait.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  const float v[3] = {1.0f, 2.0f, 3.0f};
  {
    recio::writer w(fifo, byte_order::native);
    EXPECT_FALSE(w.can_place());
    w.begin_record(12);
    w.put_at(0, v, 2);
    w.put_at(8, v + 2, 1);
    w.end_record();
    w.close();
  }
  unsigned char got[64];
  const ssize_t n = ::read(rd, got, sizeof got);
  EXPECT_EQ(bytes(got, got + std::max<ssize_t>(n, 0)),
            cat({marker(12, false), {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40}, marker(12, false)}));
  auto o = testkit::capture([&] {
    recio::writer w(fifo, byte_order::native);
    w.begin_record(12);
    w.put_at(4, v, 1);
  });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + fifo +
                       ": internal error: record filled out of order in a file that cannot be positioned\n");
  ::close(rd);
}

// Every fault of a file ends with one line naming the file and status 2.
TEST(Recio, FaultsOfTheFile) {
  testkit::tmpdir dir;
  std::string path = dir.file("bad");
  auto take3 = [](recio::reader& r) {
    r.require_record("header record");
    r.get_i32(), r.get_i32(), r.get_i32();
  };
  struct {
    const char* name;
    bytes content;
    std::function<void(recio::reader&)> body;
    std::string what;
  } cases[] = {
      {"truncated record", cat({marker(8, false), {1, 0, 0, 0}}), take3,
       "record 1 is truncated (file ends inside it)"},
      {"no closing length", cat({marker(4, false), {1, 0, 0, 0}}), take3,
       "record 1 is truncated (file ends inside it)"},
      {"markers differ", cat({marker(8, false), bytes(8, 0), marker(12, false)}), take3,
       "record 1: length markers differ (8 before, 12 after)"},
      {"too short for what is taken", cat({marker(8, false), bytes(8, 0), marker(8, false)}),
       take3, "record 1 is too short (8 bytes, 12 needed)"},
      {"end of file", {}, take3, "header record missing (end of file)"},
      {"second record torn in its marker",
       cat({marker(4, false), bytes(4, 0), marker(4, false), {4, 0}}),
       [](recio::reader& r) {
         r.require_record("first");
         r.require_record("second");
       },
       "record 2 is truncated (file ends inside it)"},
      {"impossible length marker",
       cat({marker(INT32_MIN, false), bytes(8, 0), marker(8, false)}), take3,
       "record 1: bad length marker -2147483648"},
      {"sub-record missing", cat({marker(-4, false), bytes(4, 0), marker(4, false)}), take3,
       "record 1 is truncated (sub-record missing)"},
      // Markers of the right lengths but the wrong signs: each would merge
      // records or pass a damaged one.
      {"closing length negated", cat({marker(12, false), bytes(12, 0), marker(-12, false)}), take3,
       "record 1: damaged framing: sub-record 1 ends with length marker -12, expected 12"},
      {"record marked as going on swallows the next",
       cat({marker(-4, false), bytes(4, 0), marker(4, false), marker(8, false), bytes(8, 0),
            marker(8, false)}),
       take3, "record 1: damaged framing: sub-record 2 ends with length marker 8, expected -8"},
      {"middle sub-record closing as the first",
       cat({marker(-4, false), bytes(4, 0), marker(4, false), marker(-4, false), bytes(4, 0),
            marker(4, false), marker(4, false), bytes(4, 0), marker(-4, false)}),
       take3, "record 1: damaged framing: sub-record 2 ends with length marker 4, expected -4"},
      {"sub-record lengths differ",
       cat({marker(-4, false), bytes(4, 0), marker(4, false), marker(8, false), bytes(8, 0),
            marker(-4, false)}),
       take3, "record 1: length markers of sub-record 2 differ (8 before, -4 after)"},
  };
  for (const auto& c : cases) {
    testkit::write_file(path, as_text(c.content));
    auto o = read_all(path, byte_order::native, c.body);
    EXPECT_EQ(o.status, 2) << c.name;
    EXPECT_EQ(o.err, "prog: " + path + ": " + c.what + "\n") << c.name;
  }
  // A length mismatch is found in big-endian files as well.
  testkit::write_file(path, as_text(cat({marker(8, true), bytes(8, 0), marker(9, true)})));
  auto o = read_all(path, byte_order::big, take3);
  EXPECT_EQ(o.err, "prog: " + path + ": record 1: length markers differ (8 before, 9 after)\n");

  std::string none = dir.file("none");
  o = read_all(none, byte_order::native, take3);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + none + ": cannot open for reading: No such file or directory\n");

  // A folder cannot be read; a FIFO is refused before it is opened (which
  // would wait for a writer).
  o = read_all(dir.path().string(), byte_order::native, take3);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + dir.path().string() + ": cannot open for reading: Is a directory\n");
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  o = read_all(fifo, byte_order::native, take3);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + fifo + ": not a regular file\n");

  std::string nodir = dir.file("no/such");
  o = testkit::capture([&] { recio::writer w(nodir, byte_order::native); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + nodir + ": cannot create file: No such file or directory\n");
}

// Records larger than the reader's buffer and runs of small records that
// straddle its refills, read whole, in part (the rest passed over) or not at
// all; every byte is checked against the pattern it was written with.
TEST(Recio, LargeAndSmallRecordsAcrossTheBuffer) {
  testkit::tmpdir dir;
  const std::string path = dir.file("mixed");
  auto pattern = [](int rec, std::int64_t i) { return static_cast<char>((i * 7 + rec * 13) % 251); };
  std::vector<std::int64_t> sizes = {3, 300001, 1, 0, 700003, 5};
  for (int i = 0; i < 5000; ++i) sizes.push_back(76);
  sizes.push_back(2000000);
  sizes.push_back(9);
  {
    recio::writer w(path, byte_order::native);
    for (std::size_t r = 0; r < sizes.size(); ++r) {
      std::string s(static_cast<std::size_t>(sizes[r]), ' ');
      for (std::int64_t i = 0; i < sizes[r]; ++i) s[static_cast<std::size_t>(i)] = pattern(int(r), i);
      w.begin_record(sizes[r]);
      w.put_chars(s, s.size());
      w.end_record();
    }
    w.close();
  }
  recio::reader r(path, byte_order::native);
  long bad = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    ASSERT_TRUE(r.next_record()) << k;
    ASSERT_EQ(r.record_bytes(), sizes[k]) << k;
    // Every third record whole, every third its first 10 bytes and then a
    // byte further on, every third not at all.
    if (k % 3 == 0) {
      const std::string s = r.get_chars(static_cast<std::size_t>(sizes[k]));
      for (std::int64_t i = 0; i < sizes[k]; ++i) bad += s[static_cast<std::size_t>(i)] != pattern(int(k), i);
    } else if (k % 3 == 1 && sizes[k] > 20) {
      const std::string s = r.get_chars(10);
      for (std::int64_t i = 0; i < 10; ++i) bad += s[static_cast<std::size_t>(i)] != pattern(int(k), i);
      const std::int64_t at = sizes[k] - 5;
      r.skip(at - 10);
      bad += r.get_chars(1)[0] != pattern(int(k), at);
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(r.next_record());
}

// A writer replaces its file only once close() succeeds: one that ends before
// (the program stopping on an error) leaves the earlier file and no temporary
// file behind.  The file keeps its mode, and a symbolic link keeps naming the
// file it names, whose content is replaced.
TEST(Recio, WriterReplacesTheFileOnlyWhenClosed) {
  testkit::tmpdir dir;
  const std::string path = dir.file("out");
  auto put_one = [](recio::writer& w, std::int32_t v) {
    w.begin_record(4);
    w.put_i32(v);
    w.end_record();
  };
  testkit::write_file(path, "earlier");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    recio::writer w(path, byte_order::native);
    put_one(w, 1);
  }
  EXPECT_EQ(testkit::read_file(path), "earlier");
  EXPECT_EQ(testkit::folder_entries(dir.path()), std::vector<std::string>{"out"});
  {
    recio::writer w(path, byte_order::native);
    put_one(w, 1);
    w.close();
  }
  EXPECT_EQ(file_bytes(path), cat({marker(4, false), {1, 0, 0, 0}, marker(4, false)}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string link = dir.file("link");
  std::filesystem::create_symlink("out", link);
  {
    recio::writer w(link, byte_order::native);
    put_one(w, 2);
    w.close();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(file_bytes(path), cat({marker(4, false), {2, 0, 0, 0}, marker(4, false)}));
  EXPECT_EQ(testkit::folder_entries(dir.path()), (std::vector<std::string>{"link", "out"}));
}

namespace {

// One record holding v, as the writer lays it out in the machine's order.
bytes one_record(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return cat({marker(4, false),
              {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
               static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)},
              marker(4, false)});
}

void put_record(recio::writer& w, std::int32_t v) {
  w.begin_record(4);
  w.put_i32(v);
  w.end_record();
}

// The file's bytes, or nullopt when there is none.
std::optional<std::string> content_of(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return testkit::read_file(path);
}

struct stat_t {
  struct stat st {};
  explicit stat_t(const std::string& path) { EXPECT_EQ(::stat(path.c_str(), &st), 0) << path; }
};

// Gives the folder a default access list (the kernel's form of it) with an
// entry for user 65534, which a file made in it then carries as its own
// access list; false where the file system has none.
bool set_default_access_list(const std::string& dir) {
  struct entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    entry e[5] = {{0x01, 6, ~0u}, {0x02, 4, 65534}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 4, ~0u}};
  } acl;
  return ::setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

}  // namespace

// Which targets are replaced by renaming a complete temporary file and which
// are copied into because renaming would show: in each case a write that
// fails leaves the earlier content, the new content is read through the name
// written, no temporary file is left, and what users rely on of the file (its
// other links, attributes, owner, mode, the link naming it) holds.
TEST(Recio, WriterRenamesOnlyWhereItCannotBeSeen) {
  const bool root = ::geteuid() == 0;
  struct target_case {
    const char* what;
    // Makes the target in dir and gives the name to write; "" when the case
    // cannot be set up here (skipped).
    std::function<std::string(const std::string& dir)> make;
    bool renamed;  // renamed over, rather than copied into
    std::function<void(const std::string& dir)> check;
  };
  const std::string earlier = "earlier";
  const std::string long_name(250, 'n');
  const target_case cases[] = {
      {"own file of one link",
       [&](const std::string& d) {
         testkit::write_file(d + "/out", earlier);
         ::chmod((d + "/out").c_str(), 0640);
         return d + "/out";
       },
       true, [](const std::string& d) { EXPECT_EQ(stat_t(d + "/out").st.st_mode & 07777, 0640u); }},
      {"second hard link",
       [&](const std::string& d) {
         testkit::write_file(d + "/out", earlier);
         EXPECT_EQ(::link((d + "/out").c_str(), (d + "/other").c_str()), 0);
         return d + "/out";
       },
       false,
       [](const std::string& d) {
         EXPECT_EQ(file_bytes(d + "/other"), one_record(7));
         EXPECT_EQ(stat_t(d + "/out").st.st_nlink, 2u);
       }},
      {"file with an extended attribute, given to the new file",
       [&](const std::string& d) {
         testkit::write_file(d + "/out", earlier);
         if (::setxattr((d + "/out").c_str(), "user.origin", "kept", 4, 0) != 0) return std::string();
         return d + "/out";
       },
       true,
       [](const std::string& d) {
         char v[16] = {};
         EXPECT_EQ(::getxattr((d + "/out").c_str(), "user.origin", v, sizeof v), 4);
         EXPECT_STREQ(v, "kept");
       }},
      {"file without the access list its folder gives new files",
       [&](const std::string& d) {
         testkit::write_file(d + "/out", earlier);
         return set_default_access_list(d) ? d + "/out" : std::string();
       },
       true,
       [](const std::string& d) {
         EXPECT_LT(::getxattr((d + "/out").c_str(), "system.posix_acl_access", nullptr, 0), 0);
         EXPECT_EQ(errno, ENODATA);
       }},
      {"symbolic link to a file still to be made",
       [](const std::string& d) {
         std::filesystem::create_symlink("made", d + "/link");
         return d + "/link";
       },
       true,
       [](const std::string& d) {
         EXPECT_TRUE(std::filesystem::is_symlink(d + "/link"));
         EXPECT_EQ(file_bytes(d + "/made"), one_record(7));
       }},
      {"name of 250 characters",
       [&](const std::string& d) {
         testkit::write_file(d + "/" + long_name, earlier);
         return d + "/" + long_name;
       },
       true, [](const std::string&) {}},
      {"another user's file",
       [&](const std::string& d) {
         if (!root) return std::string();
         testkit::write_file(d + "/out", earlier);
         EXPECT_EQ(::chown((d + "/out").c_str(), 65534, 65534), 0);
         EXPECT_EQ(::chmod((d + "/out").c_str(), 0666), 0);
         return d + "/out";
       },
       false,
       [](const std::string& d) {
         const stat_t s(d + "/out");
         EXPECT_EQ(s.st.st_uid, 65534u);
         EXPECT_EQ(s.st.st_gid, 65534u);
         EXPECT_EQ(s.st.st_mode & 07777, 0666u);
       }},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::tmpdir dir;
    const std::string d = dir.path().string();
    const std::string path = c.make(d);
    if (path.empty()) {
      std::printf("skipped (not possible here): %s\n", c.what);
      continue;
    }
    const std::vector<std::string> entries = testkit::folder_entries(d);
    const std::optional<std::string> before = content_of(path);
    const ino_t inode = before ? stat_t(path).st.st_ino : 0;
    {
      recio::writer w(path, byte_order::native);
      put_record(w, 5);
    }
    EXPECT_EQ(content_of(path), before);
    EXPECT_EQ(testkit::folder_entries(d), entries);
    {
      recio::writer w(path, byte_order::native);
      put_record(w, 7);
      w.close();
    }
    EXPECT_EQ(file_bytes(path), one_record(7));
    if (before) {
      EXPECT_EQ(stat_t(path).st.st_ino != inode, c.renamed) << (c.renamed ? "not renamed" : "not copied into");
    }
    for (const std::string& e : testkit::folder_entries(d)) EXPECT_NE(e[0], '.') << e << " left behind";
    c.check(d);
  }
}

// A rename refused at close (the folder or the file changed after the writer
// looked) loses no output: the complete file is copied in place, or, where
// that fails too, kept under its temporary name and named in the message.
TEST(Recio, CompleteOutputKeptWhenTheRenameIsRefused) {
  testkit::tmpdir dir;
  const std::string d = dir.path().string();
  // A folder made in the target's place: neither renamed over nor written.
  const std::string path = d + "/out";
  auto o = testkit::capture([&] {
    recio::writer w(path, byte_order::native);
    put_record(w, 9);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    w.close();
  });
  EXPECT_EQ(o.status, 2);
  const auto lines = [](const std::string& t) {
    std::vector<std::string> v;
    std::istringstream in(t);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }(o.err);
  ASSERT_EQ(lines.size(), 2u) << o.err;
  EXPECT_EQ(lines[0], "prog: " + path + ": cannot replace the file: Is a directory");
  const std::string lead = "prog: " + path + ": the complete output is kept in ";
  const std::string tail = " (copying it in place failed: Is a directory)";
  ASSERT_TRUE(lines[1].starts_with(lead) && lines[1].ends_with(tail)) << lines[1];
  const std::string kept = lines[1].substr(lead.size(), lines[1].size() - lead.size() - tail.size());
  EXPECT_TRUE(kept.starts_with(d + "/.out.")) << kept;
  EXPECT_EQ(file_bytes(kept), one_record(9));

  // In a folder with the sticky bit, another user's file that appears after
  // the writer began cannot be renamed over; it is open to writing, so the
  // complete output is copied into it.
  if (::geteuid() != 0) {
    std::printf("skipped (needs the super-user): the rename refused in a sticky folder\n");
    return;
  }
  const std::string sticky = d + "/shared";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string target = sticky + "/out";
  ASSERT_EQ(::seteuid(65534), 0);
  std::optional<recio::writer> w;
  w.emplace(target, byte_order::native);
  put_record(*w, 11);
  EXPECT_EQ(::seteuid(0), 0);
  testkit::write_file(target, "root's file");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::seteuid(65534), 0);
  o = testkit::capture([&] { w->close(); });
  w.reset();
  EXPECT_EQ(::seteuid(0), 0);
  EXPECT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_EQ(file_bytes(target), one_record(11));
  EXPECT_EQ(stat_t(target).st.st_uid, 0u);
  EXPECT_EQ(testkit::folder_entries(sticky), std::vector<std::string>{"out"});
}
