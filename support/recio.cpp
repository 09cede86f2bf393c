#include "support/recio.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "support/ferror.h"

namespace da::recio {

namespace {

std::int64_t g_max_subrecord = 2147483639;  // 2^31 - 9

constexpr std::size_t CHUNK = 1 << 16;  // values swapped per pass

std::string errno_text() { return std::strerror(errno); }

}  // namespace

bool needs_swap(byte_order order) {
  return order == byte_order::big && std::endian::native == std::endian::little;
}

void swap_bytes(void* data, std::size_t width, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i, p += width) std::reverse(p, p + width);
}

std::int64_t max_subrecord() { return g_max_subrecord; }
void set_max_subrecord(std::int64_t bytes) { g_max_subrecord = bytes; }

// ---------------------------------------------------------------- reader

reader::reader(std::string path, byte_order order) : path_(std::move(path)), order_(order) {
  f_ = std::fopen(path_.c_str(), "rb");
  if (!f_) fail("cannot open for reading: " + errno_text());
}

reader::~reader() {
  if (f_) std::fclose(f_);
}

void reader::fail(std::string_view what) const {
  if (on_failure_) on_failure_(what);
  std::string msg = path_;
  msg += ": ";
  msg += what;
  ferror::fexit(msg, ferror::IO_STATUS);
}

void reader::read_exact(void* buf, std::size_t n, bool& eof_at_start) {
  std::size_t got = std::fread(buf, 1, n, f_);
  eof_at_start = false;
  if (got == n) return;
  if (std::ferror(f_)) fail("read error in record " + std::to_string(recno_) + ": " + errno_text());
  if (got == 0) {
    eof_at_start = true;
    return;
  }
  fail("record " + std::to_string(recno_) + " is truncated (file ends inside it)");
}

std::int32_t reader::read_marker(bool& eof_at_start) {
  std::int32_t m = 0;
  read_exact(&m, 4, eof_at_start);
  if (!eof_at_start && needs_swap(order_)) swap_bytes(&m, 4, 1);
  return m;
}

// The one 32-bit value no length can be (its negation does not exist).
void reader::check_marker(std::int32_t m) const {
  if (m == std::numeric_limits<std::int32_t>::min())
    fail("record " + std::to_string(recno_) + ": bad length marker " + std::to_string(m));
}

// Reads the trailing marker of the current sub-record and checks it.
void reader::finish_record() {
  while (in_record_) {
    if (sub_left_ > 0) {
      if (std::fseek(f_, static_cast<long>(sub_left_), SEEK_CUR) != 0)
        fail("cannot skip in record " + std::to_string(recno_));
      sub_left_ = 0;
    }
    bool eof = false;
    std::int32_t tail = read_marker(eof);
    if (eof) fail("record " + std::to_string(recno_) + " is truncated (no closing length)");
    std::int32_t expect = sub_first_ ? sub_len_ : -sub_len_;
    if (tail != expect && tail != sub_len_)
      fail("record " + std::to_string(recno_) + ": length markers differ (" +
           std::to_string(sub_len_) + " before, " + std::to_string(tail) + " after)");
    if (sub_last_) {
      in_record_ = false;
    } else {
      enter_next_subrecord();
    }
  }
}

void reader::enter_next_subrecord() {
  bool eof = false;
  std::int32_t head = read_marker(eof);
  if (eof) fail("record " + std::to_string(recno_) + " is truncated (sub-record missing)");
  check_marker(head);
  sub_first_ = false;
  sub_last_ = head >= 0;
  sub_len_ = head < 0 ? -head : head;
  sub_left_ = sub_len_;
}

bool reader::next_record() {
  finish_record();
  bool eof = false;
  ++recno_;  // a torn leading marker belongs to the record it starts
  std::int32_t head = read_marker(eof);
  if (eof) {
    --recno_;
    return false;
  }
  check_marker(head);
  in_record_ = true;
  sub_first_ = true;
  sub_last_ = head >= 0;
  sub_len_ = head < 0 ? -head : head;
  sub_left_ = sub_len_;
  consumed_ = 0;

  // Walk the sub-records once to learn the whole length and check that the
  // file holds all of it, then come back to the start of the data.
  long start = std::ftell(f_);
  std::int64_t total = sub_len_;
  bool last = sub_last_;
  std::int64_t len = sub_len_;
  for (;;) {
    if (std::fseek(f_, static_cast<long>(len), SEEK_CUR) != 0)
      fail("record " + std::to_string(recno_) + " is truncated (file ends inside it)");
    bool e = false;
    std::int32_t tail = read_marker(e);
    if (e) fail("record " + std::to_string(recno_) + " is truncated (file ends inside it)");
    if (tail != len && tail != -len)
      fail("record " + std::to_string(recno_) + ": length markers differ (" + std::to_string(len) +
           " before, " + std::to_string(tail) + " after)");
    if (last) break;
    std::int32_t h = read_marker(e);
    if (e) fail("record " + std::to_string(recno_) + " is truncated (sub-record missing)");
    check_marker(h);
    last = h >= 0;
    len = h < 0 ? -static_cast<std::int64_t>(h) : h;
    total += len;
  }
  std::fseek(f_, start, SEEK_SET);
  rec_bytes_ = total;
  return true;
}

void reader::require_record(std::string_view what) {
  if (!next_record()) fail(std::string(what) + " missing (end of file)");
}

void reader::get_raw(void* v, std::size_t width, std::size_t n) {
  if (!in_record_) fail("no record to read");
  std::int64_t need = static_cast<std::int64_t>(width * n);
  if (need > remaining())
    fail("record " + std::to_string(recno_) + " is too short (" + std::to_string(rec_bytes_) +
         " bytes, " + std::to_string(consumed_ + need) + " needed)");
  auto* p = static_cast<unsigned char*>(v);
  std::int64_t left = need;
  while (left > 0) {
    if (sub_left_ == 0) {
      bool eof = false;
      std::int32_t tail = read_marker(eof);
      (void)tail;  // checked when the record was entered
      enter_next_subrecord();
    }
    std::size_t take = static_cast<std::size_t>(std::min(left, sub_left_));
    bool eof = false;
    read_exact(p, take, eof);
    if (eof) fail("record " + std::to_string(recno_) + " is truncated (file ends inside it)");
    p += take;
    left -= static_cast<std::int64_t>(take);
    sub_left_ -= static_cast<std::int64_t>(take);
  }
  consumed_ += need;
  if (width > 1 && needs_swap(order_)) swap_bytes(v, width, n);
}

void reader::skip(std::int64_t n) {
  if (n > remaining()) fail("record " + std::to_string(recno_) + " is too short");
  while (n > 0) {
    if (sub_left_ == 0) {
      bool eof = false;
      read_marker(eof);
      enter_next_subrecord();
    }
    std::int64_t take = std::min(n, sub_left_);
    std::fseek(f_, static_cast<long>(take), SEEK_CUR);
    n -= take;
    sub_left_ -= take;
    consumed_ += take;
  }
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

writer::writer(std::string path, byte_order order) : path_(std::move(path)), order_(order) {
  f_ = std::fopen(path_.c_str(), "wb");
  if (!f_) fail("cannot create file: " + errno_text());
}

writer::~writer() {
  if (f_) std::fclose(f_);
}

void writer::fail(std::string_view what) const {
  std::string msg = path_;
  msg += ": ";
  msg += what;
  ferror::fexit(msg, ferror::IO_STATUS);
}

void writer::write_bytes(const void* p, std::size_t n) {
  if (std::fwrite(p, 1, n, f_) != n) fail("write error: " + errno_text());
}

void writer::write_marker(std::int32_t m) {
  if (needs_swap(order_)) swap_bytes(&m, 4, 1);
  write_bytes(&m, 4);
}

void writer::start_subrecord() {
  std::int64_t len = std::min(rec_left_, g_max_subrecord);
  bool last = len == rec_left_;
  sub_len_ = static_cast<std::int32_t>(len);
  sub_left_ = len;
  write_marker(last ? sub_len_ : -sub_len_);
}

void writer::begin_record(std::int64_t nbytes) {
  if (in_record_) fail("internal error: record begun twice");
  in_record_ = true;
  rec_left_ = nbytes;
  sub_first_ = true;
  start_subrecord();
}

void writer::put_raw(const void* v, std::size_t width, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(v);
  std::int64_t need = static_cast<std::int64_t>(width * n);
  if (!in_record_ || need > rec_left_) fail("internal error: record overfilled");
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

void writer::end_record() {
  if (!in_record_ || rec_left_ != 0 || sub_left_ != 0)
    fail("internal error: record ended before it was filled");
  write_marker(sub_first_ ? sub_len_ : -sub_len_);
  in_record_ = false;
}

void writer::close() {
  if (!f_) return;
  if (in_record_) fail("internal error: file closed inside a record");
  bool bad = std::fflush(f_) != 0 || std::ferror(f_);
  bad = (std::fclose(f_) != 0) || bad;
  f_ = nullptr;
  if (bad) fail("write error: " + errno_text());
}

}  // namespace da::recio
