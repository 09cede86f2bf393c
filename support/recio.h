// Sequential binary files of records framed as Fortran sequential unformatted
// files are on Linux: a 4-byte length before and after each record's bytes, in
// the file's byte order.  A record of more bytes than one sub-record may hold is
// split into sub-records; the leading length of every sub-record but the last
// is negative (the record goes on), and the trailing length of every
// sub-record but the first is negative (it continues an earlier one).
//
// Every binary file of the system goes through this layer.  Errors end the
// program through ferror::fexit with status 2 and one line
// "<program>: <file>: <what went wrong>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/replace.h"

namespace da::recio {

enum class byte_order { native, big };

// True when values of this byte order must be swapped on this machine.
bool needs_swap(byte_order order);

// Reverses the bytes of n values of the given width, in place.
void swap_bytes(void* data, std::size_t width, std::size_t n);

// Largest sub-record in bytes (2^31 - 9, as the Fortran run-time libraries
// write them).  Tests lower it to exercise the sub-record path.
std::int64_t max_subrecord();
void set_max_subrecord(std::int64_t bytes);

// Whether a reader can open the file: false when it is missing, unreadable or
// a folder, so that each file format can give its own "cannot open" line.  A
// FIFO or device ends the program with "<path>: not a regular file" (status
// 2) without being opened, as opening a FIFO would wait for a writer.
bool can_read(const std::string& path);

// A reader reads its file front to back through a buffer of its own and
// checks every length marker against the framing above (both ends of every
// sub-record, length and sign), so that a damaged marker is refused rather
// than merging records.  Only regular files are read: a FIFO or device is
// refused as "not a regular file".
class reader {
 public:
  // What went wrong, for a file format whose own rules word some of it.
  enum class failure {
    torn,          // the file ends inside a record
    damaged,       // a length marker disagrees with the framing
    short_record,  // more values taken than the record holds
    missing,       // a required record is absent (end of file)
    read_error,    // the system refused a read
    other,         // anything a caller reports through fail()
  };

  reader(std::string path, byte_order order);
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Moves to the next record; false at a clean end of file.  A torn record
  // (file ending inside it) or length markers that disagree end the program.
  bool next_record();
  // As next_record, but an end of file ends the program with "<what> missing".
  void require_record(std::string_view what);
  // The current record must hold exactly nbytes: otherwise the program ends
  // with "record N is too short (L bytes, <what> needs nbytes)" or "... is too
  // long (L bytes, <what> has nbytes)".
  void require_length(std::int64_t nbytes, std::string_view what);
  // Checks the framing of the rest of the current record (its unread values
  // are passed over) and closes the file; a reader that stops early calls it
  // so that a damaged closing marker of its last record is still found.
  void close();

  // Total bytes of the current record, and bytes not yet handed out.
  std::int64_t record_bytes() const { return rec_bytes_; }
  std::int64_t remaining() const { return rec_bytes_ - consumed_; }
  // 1-based number of the current record.
  long record_number() const { return recno_; }
  const std::string& path() const { return path_; }

  // Hands out the next values of the current record, converted to the machine's
  // byte order.  Taking more than the record holds ends the program.
  void get(std::int32_t* v, std::size_t n) { get_raw(v, 4, n); }
  void get(std::int64_t* v, std::size_t n) { get_raw(v, 8, n); }
  void get(float* v, std::size_t n) { get_raw(v, 4, n); }
  void get(double* v, std::size_t n) { get_raw(v, 8, n); }
  std::int32_t get_i32();
  float get_f32();
  double get_f64();
  // n characters, as they stand.
  std::string get_chars(std::size_t n);
  // The next n bytes as they stand, without byte-order conversion: a record
  // of mixed fields taken in one piece and split by its reader.
  void get_bytes(void* v, std::size_t n) { get_raw(v, 1, n); }
  // Skips n bytes of the current record.
  void skip(std::int64_t n);

  // Ends the program with "<program>: <path>: <what>" and status 2.
  [[noreturn]] void fail(std::string_view what) const { fail_as(failure::other, what); }
  // For a file format whose own rules give an unreadable record (torn, misframed
  // or too short) a message and status of their own: later failures of this
  // reader call handler with their kind and what went wrong instead.  The
  // handler must end the program; if it returns, the usual line and status 2
  // follow.
  void on_failure(std::function<void(failure, std::string_view)> handler) {
    on_failure_ = std::move(handler);
  }

 private:
  [[noreturn]] void fail_as(failure kind, std::string_view what) const;
  void get_raw(void* v, std::size_t width, std::size_t n);
  std::string record_text() const;
  // Next n bytes of the file into dst (nullptr: passed over).  False when the
  // file ends before the first of them; a file ending after it is a torn record.
  bool read_bytes(void* dst, std::int64_t n);
  bool fill();
  std::int32_t read_marker(bool& eof);
  void check_marker(std::int32_t m) const;
  void check_tail(std::int32_t head, std::int32_t tail, int sub, bool first) const;
  std::int64_t walk_continued_record(std::int32_t head);
  void close_subrecord();
  void finish_record();
  void take(void* dst, std::int64_t n);
  std::int64_t offset() const { return file_off_ - static_cast<std::int64_t>(buf_len_ - buf_pos_); }

  std::string path_;
  byte_order order_;
  int fd_ = -1;
  std::vector<unsigned char> buf_;
  std::size_t buf_pos_ = 0, buf_len_ = 0;
  std::int64_t file_off_ = 0;     // file offset just past the buffered bytes
  long recno_ = 0;
  bool in_record_ = false;        // a record has been entered
  bool rec_closed_ = true;        // its last closing marker has been read
  std::int64_t rec_bytes_ = 0;    // whole record
  std::int64_t consumed_ = 0;     // handed out or skipped
  std::int64_t sub_left_ = 0;     // bytes left in the current sub-record
  std::int32_t sub_head_ = 0;     // leading marker of the current sub-record
  int sub_no_ = 0;                // 1-based number of the sub-record in its record
  std::function<void(failure, std::string_view)> on_failure_;
};

// A writer writes its records to a replace::output: into a temporary file
// beside the target, which takes the target's place once every record is
// written and the run's outputs are complete (replace.h says how); a writer
// destroyed before close() (the program ending on an error) leaves the earlier
// file as it was.
class writer {
 public:
  writer(std::string path, byte_order order);
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Starts a record of exactly nbytes; the puts that follow must fill it.
  void begin_record(std::int64_t nbytes);
  void put(const std::int32_t* v, std::size_t n) { put_raw(v, 4, n); }
  void put(const std::int64_t* v, std::size_t n) { put_raw(v, 8, n); }
  void put(const float* v, std::size_t n) { put_raw(v, 4, n); }
  void put(const double* v, std::size_t n) { put_raw(v, 8, n); }
  void put_i32(std::int32_t v) { put(&v, 1); }
  void put_f32(float v) { put(&v, 1); }
  void put_f64(double v) { put(&v, 1); }
  // The text cut or blank-padded to width characters.
  void put_chars(std::string_view s, std::size_t width);
  // Puts n values at byte `at` of the record begun last (0: its first byte),
  // so that a record can be filled in any order; every byte must be put once
  // before end_record.  Values put where the record has got to are written as
  // put would; once a value goes elsewhere the record is finished by put_at
  // only, and needs a file that can be positioned (can_place).
  void put_at(std::int64_t at, const float* v, std::size_t n) { put_raw_at(at, v, 4, n); }
  // Whether put_at may place values out of order: false for a FIFO.
  bool can_place() const { return can_place_; }
  void end_record();

  // Flushes and closes the file, which then takes the target's place with the
  // run's other outputs; a failed write ends the program (and the target
  // keeps its earlier content).
  void close();

  const std::string& path() const { return path_; }
  [[noreturn]] void fail(std::string_view what);

 private:
  void put_raw(const void* v, std::size_t width, std::size_t n);
  void put_raw_at(std::int64_t at, const void* v, std::size_t width, std::size_t n);
  void write_at(std::int64_t pos, const void* p, std::size_t n);
  void write_placed(std::int64_t at, const unsigned char* p, std::int64_t nbytes);
  void end_placed_record();
  void write_bytes(const void* p, std::size_t n);
  void write_span(const unsigned char* p, std::int64_t nbytes);
  void write_marker(std::int32_t m);
  void start_subrecord();

  std::string path_;
  byte_order order_;
  replace::output out_;
  std::FILE* f_;  // out_'s stream
  bool in_record_ = false;
  std::int64_t rec_left_ = 0;   // bytes of the record not yet written
  std::int64_t sub_left_ = 0;   // bytes of the current sub-record not yet written
  std::int32_t sub_len_ = 0;
  bool sub_first_ = true;
  bool can_place_ = false;      // the file can be positioned
  std::int64_t rec_bytes_ = 0;  // length of the current record
  std::int64_t body_ = 0;       // file offset of its first byte (when can_place_)
  bool placed_ = false;         // put out of order: finished by put_at only
  std::int64_t placed_left_ = 0;  // bytes not yet put, once placed_
  std::vector<unsigned char> swapbuf_;
};

}  // namespace da::recio
