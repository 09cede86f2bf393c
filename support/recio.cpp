/*
 * Reads and writes record files framed like Fortran unformatted sequential files: each record's
 * bytes sit between a leading and a trailing 4-byte length marker. A record longer than the
 * sub-record limit is split; a leading marker is negative while more sub-records follow, a
 * trailing marker negative on every sub-record after the first. The reader learns a record's whole
 * length up front by reading markers ahead, then take moves bytes across sub-records, checking
 * each trailing marker as it passes. The writer fills records in order, or out of order on a
 * seekable file, rewriting every marker at the end.
 */
#include "support/recio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "support/ferror.h"

namespace da::recio {

namespace {

// Largest body of one sub-record in bytes; only the writer reads it, and the reader follows
// whatever markers the file holds.
std::int64_t g_max_subrecord = 2147483639;  // 2^31 - 9

constexpr std::size_t CHUNK = 1 << 16;  // values swapped per pass

// The reader's buffer: many small records per read, and spans at least this
// long go straight to their place.
constexpr std::size_t BUFFER_BYTES = 1 << 18;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// Only a big-endian file on a little-endian host is swapped; every other pairing returns false.
bool needs_swap(byte_order order) {
  return order == byte_order::big && std::endian::native == std::endian::little;
}

void swap_bytes(void* data, std::size_t width, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  // Reverses each width-byte value in place: width 4 turns bytes 01 02 03 04 into 04 03 02 01.
  for (std::size_t i = 0; i < n; ++i, p += width) std::reverse(p, p + width);
}

std::int64_t max_subrecord() { return g_max_subrecord; }
void set_max_subrecord(std::int64_t bytes) { g_max_subrecord = bytes; }

// ---------------------------------------------------------------- reader

bool can_read(const std::string& path) {
  struct stat st;
  // A missing or unopenable path, or a directory, gives false; any other non-regular file ends the
  // program unopened.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) ferror::fexit(path + ": not a regular file", ferror::IO_STATUS);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

reader::reader(std::string path, byte_order order) : path_(std::move(path)), order_(order) {
  // Looked at before opening: opening a FIFO would wait for a writer, and a
  // stream cannot be walked ahead through a record's sub-records.
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    fail("not a regular file");
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing path passes the stat test above and is reported here with open's error text.
  if (fd_ < 0) fail("cannot open for reading: " + errno_text());
  // Checked again on the open descriptor, so what was opened is a regular file whatever the stat
  // above found; a directory is reported with EISDIR's text.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd_);
    fd_ = -1;
    fail(folder ? "cannot open for reading: " + std::string(std::strerror(EISDIR))
                : std::string("not a regular file"));
  }
  buf_.resize(BUFFER_BYTES);
}

reader::~reader() {
  if (fd_ >= 0) ::close(fd_);
}

void reader::fail_as(failure kind, std::string_view what) const {
  // The callback sees the failure kind and text first; if it returns, the program still ends with
  // "path: what".
  if (on_failure_) on_failure_(kind, what);
  std::string msg = path_;
  msg += ": ";
  msg += what;
  ferror::fexit(msg, ferror::IO_STATUS);
}

std::string reader::record_text() const { return "record " + std::to_string(recno_); }

bool reader::fill() {
  buf_pos_ = buf_len_ = 0;
  for (;;) {
    const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_as(failure::read_error, "read error in " + record_text() + ": " + errno_text());
    buf_len_ = static_cast<std::size_t>(got);
    file_off_ += got;
    return got > 0;
  }
}

bool reader::read_bytes(void* dst, std::int64_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  // Kept to tell the two ends apart: end of file before any byte returns false, after some bytes
  // it is a torn record.
  const std::int64_t wanted = n;
  const auto torn = [this] {
    fail_as(failure::torn, record_text() + " is truncated (file ends inside it)");
  };
  while (n > 0) {
    if (buf_pos_ == buf_len_ && n >= static_cast<std::int64_t>(buf_.size())) {
      // A large span goes straight to its place, or is passed over by one
      // seek; a seek past the end shows as a torn record at the next marker.
      if (!out) {
        const off_t to = ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR);
        if (to < 0) fail_as(failure::read_error, "cannot skip in " + record_text() + ": " + errno_text());
        file_off_ = to;
        return true;
      }
      const ssize_t got = ::read(fd_, out, static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 30)));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_as(failure::read_error, "read error in " + record_text() + ": " + errno_text());
      if (got == 0) {
        if (n == wanted) return false;
        torn();
      }
      file_off_ += got;
      out += got;
      n -= got;
      continue;
    }
    // Small spans go through the buffer: n = 10 with 4 bytes left copies 4, refills, then copies
    // 6.
    if (buf_pos_ == buf_len_ && !fill()) {
      if (n == wanted) return false;
      torn();
    }
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::int64_t>(n, static_cast<std::int64_t>(buf_len_ - buf_pos_)));
    if (out) {
      std::memcpy(out, buf_.data() + buf_pos_, k);
      out += k;
    }
    buf_pos_ += k;
    n -= static_cast<std::int64_t>(k);
  }
  return true;
}

std::int32_t reader::read_marker(bool& eof) {
  std::int32_t m = 0;
  eof = !read_bytes(&m, 4);
  if (!eof && needs_swap(order_)) swap_bytes(&m, 4, 1);
  return m;
}

// The one 32-bit value no length can be (its negation does not exist).
void reader::check_marker(std::int32_t m) const {
  if (m == std::numeric_limits<std::int32_t>::min())
    fail_as(failure::damaged, record_text() + ": bad length marker " + std::to_string(m));
}

// A sub-record closes with its own length, negative when it continues an
// earlier sub-record of the record (every one but the first).
void reader::check_tail(std::int32_t head, std::int32_t tail, int sub, bool first) const {
  check_marker(tail);
  // Example: a record split as leading -100, trailing 100, then leading 50, trailing -50 passes;
  // the first sub-record's trailing marker is positive and each later one negative, so equal sizes
  // alone are not enough.
  const std::int32_t len = head < 0 ? -head : head;
  const std::int32_t size = tail < 0 ? -tail : tail;
  if (size != len)
    fail_as(failure::damaged, record_text() + ": length markers " +
                                  (sub > 1 ? "of sub-record " + std::to_string(sub) + " " : "") +
                                  "differ (" + std::to_string(head) + " before, " +
                                  std::to_string(tail) + " after)");
  const std::int32_t expect = first ? len : -len;
  if (tail != expect)
    fail_as(failure::damaged, record_text() + ": damaged framing: sub-record " + std::to_string(sub) +
                                  " ends with length marker " + std::to_string(tail) +
                                  ", expected " + std::to_string(expect));
}

// The whole length of a record split into sub-records, found by reading their
// markers ahead (without moving through the file) and checking each; a record
// of one sub-record needs none of this.
std::int64_t reader::walk_continued_record(std::int32_t head) {
  // Markers are read with pread at absolute offsets, leaving the descriptor position and the
  // buffer untouched.
  std::int64_t pos = offset();
  std::int64_t total = 0;
  const auto marker_at = [&](std::int64_t at, std::int32_t& m) {
    if (::pread(fd_, &m, 4, static_cast<off_t>(at)) != 4) return false;
    if (needs_swap(order_)) swap_bytes(&m, 4, 1);
    return true;
  };
  for (int sub = 1;; ++sub) {
    const std::int64_t len = head < 0 ? -static_cast<std::int64_t>(head) : head;
    total += len;
    pos += len;
    std::int32_t tail = 0;
    if (!marker_at(pos, tail))
      fail_as(failure::torn, record_text() + " is truncated (file ends inside it)");
    check_tail(head, tail, sub, sub == 1);
    pos += 4;
    // A non-negative leading marker marks the last sub-record: leading -100 then 50 gives a record
    // of 150 bytes.
    if (head >= 0) return total;
    if (!marker_at(pos, head))
      fail_as(failure::torn, record_text() + " is truncated (sub-record missing)");
    check_marker(head);
    pos += 4;
  }
}

// Reads the closing marker of the current sub-record (all of whose bytes have
// been taken) and, when the record goes on, the leading one of the next.
void reader::close_subrecord() {
  bool eof = false;
  const std::int32_t tail = read_marker(eof);
  if (eof) fail_as(failure::torn, record_text() + " is truncated (file ends inside it)");
  check_tail(sub_head_, tail, sub_no_, sub_no_ == 1);
  // A non-negative leading marker closed the record; otherwise the next sub-record's leading
  // marker is read and its body length set.
  if (sub_head_ >= 0) {
    rec_closed_ = true;
    return;
  }
  const std::int32_t head = read_marker(eof);
  if (eof) fail_as(failure::torn, record_text() + " is truncated (sub-record missing)");
  check_marker(head);
  sub_head_ = head;
  sub_left_ = head < 0 ? -static_cast<std::int64_t>(head) : head;
  ++sub_no_;
}

// Passes over what is left of the current record and checks its framing.
void reader::finish_record() {
  if (!in_record_) return;
  while (!rec_closed_) {
    // Unread bytes of each remaining sub-record are skipped and every trailing marker checked, so
    // the next read starts at the next record's leading marker.
    if (sub_left_ > 0 && !read_bytes(nullptr, sub_left_))
      fail_as(failure::torn, record_text() + " is truncated (file ends inside it)");
    sub_left_ = 0;
    close_subrecord();
  }
  consumed_ = rec_bytes_;
}

bool reader::next_record() {
  finish_record();
  in_record_ = false;
  ++recno_;  // a torn leading marker belongs to the record it starts
  bool eof = false;
  const std::int32_t head = read_marker(eof);
  if (eof) {
    // A clean end between records is not an error: recno_ goes back to the last record read and
    // false is returned.
    --recno_;
    rec_bytes_ = consumed_ = 0;
    return false;
  }
  check_marker(head);
  in_record_ = true;
  rec_closed_ = false;
  consumed_ = 0;
  sub_no_ = 1;
  sub_head_ = head;
  sub_left_ = head < 0 ? -static_cast<std::int64_t>(head) : head;
  // A split record's total length is known before any of its bytes are taken, so length checks
  // cover all its sub-records.
  rec_bytes_ = head < 0 ? walk_continued_record(head) : head;
  // An empty record has nothing for take to consume, so its trailing marker is read and checked at
  // once.
  if (rec_bytes_ == 0) finish_record();
  return true;
}

void reader::require_record(std::string_view what) {
  if (!next_record()) fail_as(failure::missing, std::string(what) + " missing (end of file)");
}

void reader::require_length(std::int64_t nbytes, std::string_view what) {
  // The length must be exact: a shorter record is a short_record failure, a longer one is reported
  // under the other kind.
  if (rec_bytes_ < nbytes)
    fail_as(failure::short_record, record_text() + " is too short (" + std::to_string(rec_bytes_) +
                                       " bytes, " + std::string(what) + " needs " +
                                       std::to_string(nbytes) + ")");
  if (rec_bytes_ > nbytes)
    fail_as(failure::other, record_text() + " is too long (" + std::to_string(rec_bytes_) +
                                " bytes, " + std::string(what) + " has " +
                                std::to_string(nbytes) + ")");
}

void reader::close() {
  if (fd_ < 0) return;
  // The rest of a partly read record is still passed over and its framing checked before the
  // descriptor is closed.
  finish_record();
  ::close(fd_);
  fd_ = -1;
}

// Moves n bytes of the current record, across sub-records, to dst (nullptr:
// passed over); the record's framing is checked as soon as all of it is taken.
void reader::take(void* dst, std::int64_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    // At a sub-record boundary the trailing marker is checked and the next leading marker read
    // before more bytes are taken.
    if (sub_left_ == 0) close_subrecord();
    const std::int64_t k = std::min(n, sub_left_);
    if (!read_bytes(p, k))
      fail_as(failure::torn, record_text() + " is truncated (file ends inside it)");
    if (p) p += k;
    n -= k;
    sub_left_ -= k;
    consumed_ += k;
  }
  // Finishing as soon as the last byte is taken checks the final trailing marker without waiting
  // for next_record.
  if (consumed_ == rec_bytes_) finish_record();
}

void reader::get_raw(void* v, std::size_t width, std::size_t n) {
  if (!in_record_ || fd_ < 0) fail("no record to read");
  const std::int64_t need = static_cast<std::int64_t>(width * n);
  // A request beyond the record fails before any byte is moved, so nothing partial reaches v.
  if (need > remaining())
    fail_as(failure::short_record, record_text() + " is too short (" + std::to_string(rec_bytes_) +
                                       " bytes, " + std::to_string(consumed_ + need) + " needed)");
  take(v, need);
  if (width > 1 && needs_swap(order_)) swap_bytes(v, width, n);
}

void reader::skip(std::int64_t n) {
  if (!in_record_ || fd_ < 0) fail("no record to read");
  if (n > remaining()) fail_as(failure::short_record, record_text() + " is too short");
  take(nullptr, n);
}

std::int32_t reader::get_i32() {
  std::int32_t v;
  get(&v, 1);
  return v;
}
float reader::get_f32() {
  float v;
  get(&v, 1);
  return v;
}
double reader::get_f64() {
  double v;
  get(&v, 1);
  return v;
}
std::string reader::get_chars(std::size_t n) {
  std::string s(n, ' ');
  get_raw(s.data(), 1, n);
  return s;
}

// ---------------------------------------------------------------- writer

writer::writer(std::string path, byte_order order)
    : path_(std::move(path)), order_(order), out_(path_), f_(out_.stream()), can_place_(out_.can_seek()) {}

writer::~writer() = default;

void writer::fail(std::string_view what) { out_.fail(what); }

void writer::write_bytes(const void* p, std::size_t n) {
  out_.write(p, n);
}

void writer::write_marker(std::int32_t m) {
  if (needs_swap(order_)) swap_bytes(&m, 4, 1);
  write_bytes(&m, 4);
}

void writer::start_subrecord() {
  // Example with a limit of 100 and a 250-byte record: leading markers -100, -100, then 50 for the
  // last.
  std::int64_t len = std::min(rec_left_, g_max_subrecord);
  bool last = len == rec_left_;
  sub_len_ = static_cast<std::int32_t>(len);
  sub_left_ = len;
  write_marker(last ? sub_len_ : -sub_len_);
}

void writer::begin_record(std::int64_t nbytes) {
  if (in_record_) fail("internal error: record begun twice");
  in_record_ = true;
  rec_left_ = rec_bytes_ = nbytes;
  sub_first_ = true;
  placed_ = false;
  start_subrecord();
  if (can_place_) {
    // body_ is the file position just after the first leading marker, the base of every placed
    // offset.
    body_ = ::ftello(f_);
    if (body_ < 0) fail("write error: " + errno_text());
  }
}

void writer::put_raw(const void* v, std::size_t width, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(v);
  std::int64_t need = static_cast<std::int64_t>(width * n);
  // Once a record has been filled out of order, sequential writes are refused.
  if (!in_record_ || placed_ || need > rec_left_) fail("internal error: record overfilled");
  if (width == 1 || !needs_swap(order_)) {
    write_span(p, need);
    return;
  }
  // Swapped a chunk of whole values at a time; write_span splits the bytes
  // over sub-records wherever their boundaries fall, inside a value or not.
  while (n > 0) {
    std::size_t count = std::min(n, CHUNK);
    swapbuf_.assign(p, p + count * width);
    swap_bytes(swapbuf_.data(), width, count);
    write_span(swapbuf_.data(), static_cast<std::int64_t>(count * width));
    p += count * width;
    n -= count;
  }
}

void writer::write_span(const unsigned char* p, std::int64_t nbytes) {
  while (nbytes > 0) {
    if (sub_left_ == 0) {
      // At a sub-record boundary: the finished one's trailing marker (positive only for the
      // first), then the next one's leading marker.
      write_marker(sub_first_ ? sub_len_ : -sub_len_);
      sub_first_ = false;
      start_subrecord();
    }
    std::int64_t take = std::min(nbytes, sub_left_);
    write_bytes(p, static_cast<std::size_t>(take));
    p += take;
    nbytes -= take;
    sub_left_ -= take;
    rec_left_ -= take;
  }
}

void writer::put_chars(std::string_view s, std::size_t width) {
  std::string t(s.substr(0, std::min(s.size(), width)));
  t.resize(width, ' ');
  put_raw(t.data(), 1, width);
}

void writer::put_raw_at(std::int64_t at, const void* v, std::size_t width, std::size_t n) {
  const std::int64_t need = static_cast<std::int64_t>(width * n);
  if (!in_record_ || at < 0 || need > rec_bytes_ - at) fail("internal error: value put outside its record");
  if (need == 0) return;
  if (!placed_) {
    // A write at the current fill position goes the sequential way; only the first write elsewhere
    // switches the record to placement, which needs a seekable file.
    if (at == rec_bytes_ - rec_left_) return put_raw(v, width, n);
    if (!can_place_) fail("internal error: record filled out of order in a file that cannot be positioned");
    placed_ = true;
    // From here placed_left_ counts down the bytes still to be put; end_placed_record requires it
    // to reach zero.
    placed_left_ = rec_left_;
  }
  if (need > placed_left_) fail("internal error: record overfilled");
  const auto* p = static_cast<const unsigned char*>(v);
  if (width == 1 || !needs_swap(order_)) {
    write_placed(at, p, need);
  } else {
    while (n > 0) {
      const std::size_t count = std::min(n, CHUNK);
      swapbuf_.assign(p, p + count * width);
      swap_bytes(swapbuf_.data(), width, count);
      write_placed(at, swapbuf_.data(), static_cast<std::int64_t>(count * width));
      p += count * width;
      at += static_cast<std::int64_t>(count * width);
      n -= count;
    }
  }
  placed_left_ -= need;
}

void writer::write_at(std::int64_t pos, const void* p, std::size_t n) {
  if (::fseeko(f_, static_cast<off_t>(pos), SEEK_SET) != 0) fail("write error: " + errno_text());
  write_bytes(p, n);
}

// Byte `at` of the record lies past the markers of the sub-records before its own.
void writer::write_placed(std::int64_t at, const unsigned char* p, std::int64_t nbytes) {
  while (nbytes > 0) {
    // Example with a limit of 100: byte 250 lies in sub-record 2 at 50, after two trailing and two
    // leading markers, so at body_ + 266. A span that crosses a limit is split there.
    const std::int64_t sub = at / g_max_subrecord, in_sub = at % g_max_subrecord;
    const std::int64_t take = std::min(nbytes, g_max_subrecord - in_sub);
    write_at(body_ + at + 8 * sub, p, static_cast<std::size_t>(take));
    p += take;
    at += take;
    nbytes -= take;
  }
}

// Writes every marker of a record filled out of order (those written on the
// way get the same values again) and moves to its end.
void writer::end_placed_record() {
  if (placed_left_ != 0) fail("internal error: record ended before it was filled");
  // At least one sub-record, so an empty record still gets its pair of markers.
  const std::int64_t nsub = std::max<std::int64_t>(1, (rec_bytes_ + g_max_subrecord - 1) / g_max_subrecord);
  auto put_marker_at = [&](std::int64_t pos, std::int32_t m) {
    if (needs_swap(order_)) swap_bytes(&m, 4, 1);
    write_at(pos, &m, 4);
  };
  for (std::int64_t s = 0; s < nsub; ++s) {
    const std::int64_t start = body_ + s * (g_max_subrecord + 8);
    const auto len = static_cast<std::int32_t>(std::min(g_max_subrecord, rec_bytes_ - s * g_max_subrecord));
    // Leading marker negative unless last, trailing marker negative unless first: for 250 bytes,
    // -100/100, -100/-100, 50/-50.
    put_marker_at(start - 4, s == nsub - 1 ? len : -len);
    put_marker_at(start + len, s == 0 ? len : -len);
  }
  // Back to the end of the file, where the next record is written.
  if (::fseeko(f_, 0, SEEK_END) != 0) fail("write error: " + errno_text());
  in_record_ = false;
  placed_ = false;
}

void writer::end_record() {
  // A record filled out of order gets all its markers rewritten instead.
  if (in_record_ && placed_) return end_placed_record();
  if (!in_record_ || rec_left_ != 0 || sub_left_ != 0)
    fail("internal error: record ended before it was filled");
  // The last sub-record's trailing marker: positive only when the record had one sub-record.
  write_marker(sub_first_ ? sub_len_ : -sub_len_);
  in_record_ = false;
}

void writer::close() {
  if (in_record_) fail("internal error: file closed inside a record");
  out_.finish();
}

}  // namespace da::recio
