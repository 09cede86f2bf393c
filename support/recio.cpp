#include "support/recio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>

#include "support/ferror.h"

namespace da::recio {

namespace {

std::int64_t g_max_subrecord = 2147483639;  // 2^31 - 9

constexpr std::size_t CHUNK = 1 << 16;  // values swapped per pass

// The reader's buffer: many small records per read, and spans at least this
// long go straight to their place.
constexpr std::size_t BUFFER_BYTES = 1 << 18;

std::string errno_text() { return std::strerror(errno); }

// The signals that end a run from outside; the writers' temporary files go
// with them.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// What the writers share.  The temporary files of the writers alive are kept
// in storage a signal handler may read: it can neither allocate nor lock.
// Far more slots than a program keeps outputs open at once.
constexpr int TEMP_SLOTS = 16;
struct writers_t {
  char temp_path[TEMP_SLOTS][PATH_MAX];
  volatile std::sig_atomic_t temp_used[TEMP_SLOTS];
  bool handlers_set;    // the signal handlers are in place
  double sync_seconds;  // spent in fsync, for the benchmarks
};
writers_t g_writers{};

extern "C" void remove_temporaries_and_end(int sig) {
  for (int i = 0; i < TEMP_SLOTS; ++i)
    if (g_writers.temp_used[i]) ::unlink(g_writers.temp_path[i]);
  // Ended as the signal ends a program that does not catch it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  ::sigprocmask(SIG_UNBLOCK, &s, nullptr);
  ::raise(sig);
}

// Once, on the first temporary file: a signal ignored at start (as under
// nohup) stays ignored.
void set_signal_handlers() {
  if (g_writers.handlers_set) return;
  g_writers.handlers_set = true;
  struct sigaction act {};
  act.sa_handler = remove_temporaries_and_end;
  sigemptyset(&act.sa_mask);
  for (int sig : ENDING_SIGNALS) sigaddset(&act.sa_mask, sig);
  for (int sig : ENDING_SIGNALS) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::sigaction(sig, &act, nullptr);
  }
}

// Makes a temporary file from the template and enters it among those a
// signal removes, with the signals held off in between so that none can
// leave it behind.  The file's descriptor, or -1 (errno set) when none can be
// made; slot is -1 when every slot is taken (the file is then not made).
int make_registered_temp(std::string& name, int& slot) {
  sigset_t block, saved;
  sigemptyset(&block);
  for (int sig : ENDING_SIGNALS) sigaddset(&block, sig);
  ::sigprocmask(SIG_BLOCK, &block, &saved);
  set_signal_handlers();
  slot = -1;
  for (int i = 0; i < TEMP_SLOTS && slot < 0; ++i)
    if (!g_writers.temp_used[i]) slot = i;
  int fd = -1;
  if (slot >= 0 && name.size() < PATH_MAX) {
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      std::memcpy(g_writers.temp_path[slot], name.c_str(), name.size() + 1);
      g_writers.temp_used[slot] = 1;
    }
  } else if (slot >= 0) {
    errno = ENAMETOOLONG;
  }
  const int err = errno;
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return fd;
}

void unregister_temp(int& slot) {
  if (slot >= 0) g_writers.temp_used[slot] = 0;
  slot = -1;
}

int timed_fsync(int fd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = ::fsync(fd);
  const int err = errno;
  g_writers.sync_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  errno = err;
  return rc;
}

// The folder part of a name, with its slash ("" for a name in the current folder).
std::string folder_part(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// Extended attributes (access lists among them) do not pass to a new file.
bool has_xattrs(const std::string& p) {
  const ssize_t n = ::llistxattr(p.c_str(), nullptr, 0);
  return n > 0 || (n < 0 && errno != ENOTSUP);
}

// Copies the file from into to, in place (to is created only when missing)
// and flushed to the disk.  0, or the error that stopped it.
int copy_in_place(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  const bool exists = ::stat(to.c_str(), &st) == 0;
  const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (exists ? 0 : O_CREAT), 0666);
  int err = out < 0 ? errno : 0;
  std::vector<char> buf(BUFFER_BYTES);
  while (err == 0) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < got && err == 0;) {
      const ssize_t put = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno != EINTR) err = errno;
      if (put > 0) done += put;
    }
  }
  if (err == 0 && ::fstat(out, &st) == 0 && S_ISREG(st.st_mode) && timed_fsync(out) != 0) err = errno;
  if (out >= 0 && ::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  return err;
}

}  // namespace

double sync_seconds() { return g_writers.sync_seconds; }

std::string follow_links(std::string p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
    if (n <= 0) break;
    text.resize(static_cast<std::size_t>(n));
    const std::size_t slash = p.rfind('/');
    p = text[0] == '/' || slash == std::string::npos ? text : p.substr(0, slash + 1) + text;
  }
  return p;
}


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

output_probe probe_output(const std::string& path) {
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (::access(path.c_str(), W_OK) != 0) return output_probe::not_writable;
    if (S_ISDIR(st.st_mode)) return output_probe::cannot_open;
    if (!S_ISREG(st.st_mode)) return output_probe::writable;
  }
  // An existing file is opened without O_CREAT: a folder with the sticky
  // bit may refuse O_CREAT on another user's file open to writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (exists ? 0 : O_CREAT), 0666);
  if (fd < 0) return output_probe::cannot_open;
  ::close(fd);
  return output_probe::writable;
}

bool can_write(const std::string& path) { return probe_output(path) == output_probe::writable; }

bool can_read(const std::string& path) {
  struct stat st;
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
  if (fd_ < 0) fail("cannot open for reading: " + errno_text());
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
  rec_bytes_ = head < 0 ? walk_continued_record(head) : head;
  if (rec_bytes_ == 0) finish_record();
  return true;
}

void reader::require_record(std::string_view what) {
  if (!next_record()) fail_as(failure::missing, std::string(what) + " missing (end of file)");
}

void reader::require_length(std::int64_t nbytes, std::string_view what) {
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
  finish_record();
  ::close(fd_);
  fd_ = -1;
}

// Moves n bytes of the current record, across sub-records, to dst (nullptr:
// passed over); the record's framing is checked as soon as all of it is taken.
void reader::take(void* dst, std::int64_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    if (sub_left_ == 0) close_subrecord();
    const std::int64_t k = std::min(n, sub_left_);
    if (!read_bytes(p, k))
      fail_as(failure::torn, record_text() + " is truncated (file ends inside it)");
    if (p) p += k;
    n -= k;
    sub_left_ -= k;
    consumed_ += k;
  }
  if (consumed_ == rec_bytes_) finish_record();
}

void reader::get_raw(void* v, std::size_t width, std::size_t n) {
  if (!in_record_ || fd_ < 0) fail("no record to read");
  const std::int64_t need = static_cast<std::int64_t>(width * n);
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

writer::writer(std::string path, byte_order order) : path_(std::move(path)), order_(order) {
  open_output();
}

writer::~writer() { discard(); }

void writer::open_output() {
  target_ = follow_links(path_);
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return open_in_place(false);  // open gives the reason
  if (exists && S_ISREG(st.st_mode)) {
    // A file that may not be written is not replaced either.
    if (::access(target_.c_str(), W_OK) != 0) fail("cannot create file: " + errno_text());
    // Renaming would give another user's file to this one, leave a second
    // link with the old content, or drop attributes: such a file is written
    // in place.
    const bool renamable = st.st_nlink == 1 && st.st_uid == ::geteuid() && !has_xattrs(target_);
    if (renamable && open_temporary(&st)) return;
  } else if (!exists && open_temporary(nullptr)) {
    return;
  }
  open_in_place(exists);
}

// A temporary file beside the target, with the group and mode of the file it
// replaces (or those a new file would get); false when it cannot be made so.
bool writer::open_temporary(const struct ::stat* existing) {
  const std::string folder = folder_part(target_);
  std::string name = target_.substr(folder.size());
  // "." + name + ".XXXXXX" must fit in one name of the folder.
  long name_max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const std::size_t room = name_max > 8 ? static_cast<std::size_t>(name_max - 8) : 0;
  if (name.size() > room) name.resize(room);
  std::string temp = folder + "." + name + ".XXXXXX";
  int slot = -1;
  const int fd = make_registered_temp(temp, slot);
  if (slot < 0) fail("internal error: too many output files open at once");
  if (fd < 0) return false;
  mode_t mode = 0;
  bool ok = true;
  if (existing) {
    struct stat st;
    // Group first: a change of group may clear the set-id bits of the mode.
    ok = ::fstat(fd, &st) == 0 && (st.st_gid == existing->st_gid || ::fchown(fd, -1, existing->st_gid) == 0);
    mode = existing->st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ok = ok && ::fchmod(fd, mode) == 0 && (f_ = ::fdopen(fd, "wb")) != nullptr;
  if (!ok) {
    ::close(fd);
    ::unlink(temp.c_str());
    unregister_temp(slot);
    return false;
  }
  temp_ = temp;
  temp_slot_ = slot;
  can_place_ = true;
  return true;
}

// Writes the target itself.  An existing file is opened without O_CREAT,
// which a folder with the sticky bit may refuse on another user's file.
void writer::open_in_place(bool exists) {
  const int fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | (exists ? 0 : O_CREAT), 0666);
  if (fd < 0) fail("cannot create file: " + errno_text());
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    const int err = errno;
    ::close(fd);
    fail("cannot create file: " + std::string(std::strerror(err)));
  }
  can_place_ = ::lseek(fd, 0, SEEK_CUR) >= 0;
}

void writer::discard() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  unregister_temp(temp_slot_);
}

void writer::fail(std::string_view what) {
  std::string msg = path_;
  msg += ": ";
  msg += what;
  discard();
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
  rec_left_ = rec_bytes_ = nbytes;
  sub_first_ = true;
  placed_ = false;
  start_subrecord();
  if (can_place_) {
    body_ = ::ftello(f_);
    if (body_ < 0) fail("write error: " + errno_text());
  }
}

void writer::put_raw(const void* v, std::size_t width, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(v);
  std::int64_t need = static_cast<std::int64_t>(width * n);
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
    if (at == rec_bytes_ - rec_left_) return put_raw(v, width, n);
    if (!can_place_) fail("internal error: record filled out of order in a file that cannot be positioned");
    placed_ = true;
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
  const std::int64_t nsub = std::max<std::int64_t>(1, (rec_bytes_ + g_max_subrecord - 1) / g_max_subrecord);
  auto put_marker_at = [&](std::int64_t pos, std::int32_t m) {
    if (needs_swap(order_)) swap_bytes(&m, 4, 1);
    write_at(pos, &m, 4);
  };
  for (std::int64_t s = 0; s < nsub; ++s) {
    const std::int64_t start = body_ + s * (g_max_subrecord + 8);
    const auto len = static_cast<std::int32_t>(std::min(g_max_subrecord, rec_bytes_ - s * g_max_subrecord));
    put_marker_at(start - 4, s == nsub - 1 ? len : -len);
    put_marker_at(start + len, s == 0 ? len : -len);
  }
  if (::fseeko(f_, 0, SEEK_END) != 0) fail("write error: " + errno_text());
  in_record_ = false;
  placed_ = false;
}

void writer::end_record() {
  if (in_record_ && placed_) return end_placed_record();
  if (!in_record_ || rec_left_ != 0 || sub_left_ != 0)
    fail("internal error: record ended before it was filled");
  write_marker(sub_first_ ? sub_len_ : -sub_len_);
  in_record_ = false;
}

void writer::close() {
  if (!f_) return;
  if (in_record_) fail("internal error: file closed inside a record");
  int err = 0;
  if (std::fflush(f_) != 0 || std::ferror(f_)) err = errno ? errno : EIO;
  // On the disk before it takes the target's name: a crash soon after must
  // not leave an empty or partial file there.
  struct stat st;
  const int fd = ::fileno(f_);
  if (err == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && timed_fsync(fd) != 0) err = errno;
  if (std::fclose(f_) != 0 && err == 0) err = errno;
  f_ = nullptr;
  if (err != 0) fail("write error: " + std::string(std::strerror(err)));
  if (temp_.empty()) return;
  put_in_place_of_target();
  sync_folder();
}

// Renames the complete temporary file over the target.  Should the rename be
// refused (the folder or the file changed since the writer looked), the
// complete file is copied in place; failing that, it is kept, and the program
// ends saying where.
void writer::put_in_place_of_target() {
  const int why = ::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno;
  const int copy_err = why == 0 ? 0 : copy_in_place(temp_, target_);
  if (why != 0 && copy_err == 0) ::unlink(temp_.c_str());
  const std::string kept = temp_;
  temp_.clear();
  unregister_temp(temp_slot_);
  if (copy_err == 0) return;
  ferror::finfo(path_ + ": cannot replace the file: " + std::strerror(why));
  ferror::fexit(path_ + ": the complete output is kept in " + kept + " (copying it in place failed: " +
                    std::strerror(copy_err) + ")",
                ferror::IO_STATUS);
}

// The rename itself reaches the disk only with its folder.  A folder this
// user may not read cannot be opened to be flushed, and some file systems
// cannot flush one (EINVAL): both are passed over.
void writer::sync_folder() {
  const std::string folder = folder_part(target_);
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return;
    fail("write error: " + errno_text());
  }
  const int rc = timed_fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) fail("write error: " + std::string(std::strerror(err)));
}

}  // namespace da::recio
