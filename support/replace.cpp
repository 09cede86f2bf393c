#include "support/replace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "support/ferror.h"

namespace da::replace {

namespace {

constexpr long PROC_FS_MAGIC = 0x9fa0;  // statfs f_type of /proc

// The signals that end a run before its outputs are complete; the temporary
// files go with them.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};

// A finished output waiting to be put in place.
struct held_output {
  std::string name;    // as given, for messages
  std::string temp;    // its complete temporary file
  std::string target;  // the file it takes the place of
  bool copied;         // copied into the target rather than renamed over it
  int slot;            // its entry among the temporary files
  bool synced;         // already flushed to the disk
};

// What the outputs of the process share.  The signal handler reads the list
// of temporary files; it is changed only while the ending signals are
// blocked, so that the handler never sees it half changed.
struct registry {
  std::vector<std::string> temps;  // "" for a free entry
  bool handlers_set = false;
  bool holding = false;
  std::vector<held_output> held;
  double sync_seconds = 0;
};
// Made on first use and never destroyed: outputs in static storage may
// outlive any other static object.
registry* g_registry = nullptr;
registry& R() {
  if (!g_registry) g_registry = new registry;
  return *g_registry;
}

std::string errno_text(int err) { return std::strerror(err); }

extern "C" void remove_temporaries_and_end(int sig) {
  if (const registry* r = g_registry)
    for (const std::string& t : r->temps)
      if (!t.empty()) ::unlink(t.c_str());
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

// Holds the ending signals off for its lifetime; one that arrives meanwhile
// is acted on when it ends.
class signals_blocked {
 public:
  signals_blocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : ENDING_SIGNALS) sigaddset(&block, sig);
    ::sigprocmask(SIG_BLOCK, &block, &saved_);
  }
  ~signals_blocked() {
    const int err = errno;
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    errno = err;
  }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t saved_;
};

// Once, on the first temporary file: a signal ignored at start (as under
// nohup) stays ignored.
void set_signal_handlers() {
  registry& r = R();
  if (r.handlers_set) return;
  r.handlers_set = true;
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
// signal removes, the signals held off in between so that none can leave it
// behind.  The file's descriptor, or -1 (errno set).
int make_registered_temp(std::string& name, int& slot) {
  const signals_blocked block;
  set_signal_handlers();
  registry& r = R();
  slot = -1;
  for (std::size_t i = 0; i < r.temps.size() && slot < 0; ++i)
    if (r.temps[i].empty()) slot = static_cast<int>(i);
  if (name.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (slot < 0) {
    slot = static_cast<int>(r.temps.size());
    r.temps.emplace_back();
  }
  r.temps[static_cast<std::size_t>(slot)] = name;
  return fd;
}

// Takes the temporary file out of those a signal removes; an entry already
// dropped (and perhaps given to another file) is left alone.
void unregister_temp(int slot, const std::string& temp) {
  if (slot < 0) return;
  const signals_blocked block;
  std::string& entry = R().temps[static_cast<std::size_t>(slot)];
  if (entry == temp) entry.clear();
}

void remove_temp(std::string& temp, int& slot) {
  if (!temp.empty()) ::unlink(temp.c_str());
  unregister_temp(slot, temp);
  temp.clear();
  slot = -1;
}

int timed_fsync(int fd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = ::fsync(fd);
  const int err = errno;
  R().sync_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  errno = err;
  return rc;
}

// The folder part of a name, with its slash ("" for a name in the current folder).
std::string folder_part(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string folder_or_here(const std::string& p) {
  const std::string f = folder_part(p);
  return f.empty() ? std::string(".") : f;
}

// Whether the name is a link of the process file system (its folder is
// /proc's): such a link leads to an open file whatever its text says.
bool is_proc_link(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  struct statfs fs;
  return ::statfs(folder_or_here(p).c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == PROC_FS_MAGIC;
}

// The number of this process's descriptor that a link of the process file
// system names (/proc/<own pid>/fd/N, or its thread's), or -1.
int own_descriptor(const std::string& p) {
  char resolved[PATH_MAX];
  if (!::realpath(folder_or_here(p).c_str(), resolved)) return -1;
  const std::string folder = resolved;
  const std::string pid = std::to_string(::getpid());
  if (folder != "/proc/" + pid + "/fd" && folder != "/proc/" + pid + "/task/" + std::to_string(::gettid()) + "/fd")
    return -1;
  const std::string n = p.substr(p.rfind('/') + 1);
  int fd = -1;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), fd);
  return ec == std::errc() && end == n.data() + n.size() ? fd : -1;
}

// Extended attributes (access lists among them) do not pass to a new file.
bool has_xattrs(const std::string& p) {
  const ssize_t n = ::llistxattr(p.c_str(), nullptr, 0);
  return n > 0 || (n < 0 && errno != ENOTSUP);
}

// Reads the descriptor's access mode: 0 when it may be written, else the
// reason.
int descriptor_unwritable(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return errno;
  return (fl & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

// What a copy in place came to.
struct copy_result {
  int err = 0;           // 0, or what stopped it
  bool touched = false;  // the target was changed before it stopped
};

// Copies the complete file from into to without cutting it short first: what
// the copy needs (its buffer, the disk blocks, room under the file size limit)
// is made sure of before the target is touched, its bytes are written over
// the target's, the target is then cut to their length and flushed to the
// disk.  to is created only when missing.
copy_result copy_in_place(const std::string& from, const std::string& to) {
  constexpr std::size_t BUF_BYTES = std::size_t{1} << 18;
  const std::unique_ptr<char[]> buf(new (std::nothrow) char[BUF_BYTES]);
  if (!buf) return {ENOMEM, false};
  copy_result res;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errno, false};
  struct stat st;
  const off_t size = ::fstat(in, &st) == 0 ? st.st_size : -1;
  const bool exists = ::stat(to.c_str(), &st) == 0;
  const int out = size < 0 ? -1 : ::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (exists ? 0 : O_CREAT), 0666);
  res.err = out < 0 ? errno : 0;
  const bool regular = out >= 0 && ::fstat(out, &st) == 0 && S_ISREG(st.st_mode);
  if (res.err == 0 && regular) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) > lim.rlim_cur)
      res.err = EFBIG;
    else if (size > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
             errno != ENOSYS)
      res.err = errno;
  }
  while (res.err == 0) {
    const ssize_t got = ::read(in, buf.get(), BUF_BYTES);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) res.err = errno;
      break;
    }
    for (ssize_t done = 0; done < got && res.err == 0;) {
      res.touched = true;
      const ssize_t put = ::write(out, buf.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno != EINTR) res.err = errno;
      if (put > 0) done += put;
    }
  }
  if (res.err == 0 && regular && ::ftruncate(out, size) != 0) res.err = errno;
  if (res.err == 0 && regular && timed_fsync(out) != 0) res.err = errno;
  if (out >= 0 && ::close(out) != 0 && res.err == 0) res.err = errno;
  ::close(in);
  return res;
}

// The output could not be put in place: its complete temporary file is kept
// (and no longer removed by a signal), the outputs not yet in place are
// dropped, and the program ends saying where the output is.
[[noreturn]] void keep_and_end(held_output& h, const copy_result& copy) {
  unregister_temp(h.slot, h.temp);
  h.slot = -1;
  const std::string name = h.name, kept = h.temp;
  h.temp.clear();
  if (copy.touched) ferror::finfo(name + ": the file is left incomplete by the failed copy");
  drop_held_outputs();
  ferror::fexit(name + ": the complete output is kept in " + kept + " (copying it in place failed: " +
                    errno_text(copy.err) + ")",
                ferror::IO_STATUS);
}

// Flushes a folder, so that a rename in it reaches the disk.  A folder this
// user may not read cannot be opened to be flushed, and some file systems
// cannot flush one (EINVAL): both are passed over.  0 or the error.
int sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 0 : errno;
  const int rc = timed_fsync(fd);
  const int err = errno;
  ::close(fd);
  return rc != 0 && err != EINVAL ? err : 0;
}

}  // namespace

double sync_seconds() { return R().sync_seconds; }

std::string follow_links(std::string p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || is_proc_link(p)) break;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), text.data(), text.size());
    if (n <= 0) break;
    text.resize(static_cast<std::size_t>(n));
    const std::size_t slash = p.rfind('/');
    p = text[0] == '/' || slash == std::string::npos ? text : p.substr(0, slash + 1) + text;
  }
  return p;
}

int unwritable_because(const std::string& name) {
  const std::string p = follow_links(name);
  if (is_proc_link(p)) {
    const int fd = own_descriptor(p);
    if (fd >= 0) return descriptor_unwritable(fd);
  }
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return ::access(p.c_str(), W_OK) == 0 ? 0 : errno;
  }
  if (errno != ENOENT) return errno;
  const std::string folder = folder_or_here(p);
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // No file can be made in the process file system (/dev/fd/N of a
  // descriptor that is not open).
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == PROC_FS_MAGIC) return ENOENT;
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

output_probe probe_output(const std::string& name) {
  if (unwritable_because(name) == 0) return output_probe::writable;
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? output_probe::not_writable
                                                                 : output_probe::cannot_open;
}

bool can_write(const std::string& name) { return unwritable_because(name) == 0; }

void hold_outputs(bool hold) { R().holding = hold; }

void drop_held_outputs() {
  registry& r = R();
  const signals_blocked block;
  for (std::string& t : r.temps)
    if (!t.empty()) {
      ::unlink(t.c_str());
      t.clear();
    }
  r.held.clear();
}

void put_held_outputs_in_place() {
  registry& r = R();
  // Each file reaches the disk before it takes the target's place: a crash
  // soon after must not leave an empty or partial file there.
  for (held_output& h : r.held) {
    if (h.synced) continue;
    const int fd = ::open(h.temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || timed_fsync(fd) != 0) {
      const std::string what = h.name + ": write error: " + errno_text(errno);
      if (fd >= 0) ::close(fd);
      drop_held_outputs();
      ferror::fexit(what, ferror::IO_STATUS);
    }
    ::close(fd);
    h.synced = true;
  }
  std::map<std::string, std::string> folders;  // of renamed outputs, and the name of one
  {
    // A signal now waits until every output is in place: none is left half
    // copied, and no complete temporary file is removed after its target was
    // touched.  Copies go first, as they are the ones that may fail.
    const signals_blocked block;
    for (const bool copies : {true, false})
      for (held_output& h : r.held) {
        if (h.temp.empty() || h.copied != copies) continue;
        if (!copies && ::rename(h.temp.c_str(), h.target.c_str()) == 0) {
          folders.emplace(folder_or_here(h.target), h.name);
        } else {
          const int why = copies ? 0 : errno;
          const copy_result copy = copy_in_place(h.temp, h.target);
          if (copy.err != 0) {
            if (!copies) ferror::finfo(h.name + ": cannot replace the file: " + errno_text(why));
            keep_and_end(h, copy);
          }
          ::unlink(h.temp.c_str());
        }
        unregister_temp(h.slot, h.temp);
        h.temp.clear();
        h.slot = -1;
      }
  }
  r.held.clear();
  for (const auto& [folder, name] : folders)
    if (const int err = sync_folder(folder); err != 0)
      ferror::fexit(name + ": write error: " + errno_text(err), ferror::IO_STATUS);
}

// ---------------------------------------------------------------- output

output::output(std::string name) : name_(std::move(name)) {
  target_ = follow_links(name_);
  if (is_proc_link(target_)) {
    // A descriptor of this process is written through itself, so that the
    // shell's redirection holds (">>" appends); text written to the standard
    // streams before goes first.
    const int fd = own_descriptor(target_);
    if (fd < 0) {
      open_directly(true);
      return;
    }
    if (const int why = descriptor_unwritable(fd); why != 0) fail("cannot create file: " + errno_text(why));
    std::fflush(stdout);
    std::fflush(stderr);
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0 || !open_stream(dup)) {
      const int err = errno;
      if (dup >= 0) ::close(dup);
      fail("cannot create file: " + errno_text(err));
    }
    can_seek_ = (::fcntl(dup, F_GETFL) & O_APPEND) == 0 && ::lseek(dup, 0, SEEK_CUR) >= 0;
    return;
  }
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  // A file that may not be written is not replaced either.
  if (exists && S_ISREG(st.st_mode) && ::access(target_.c_str(), W_OK) != 0)
    fail("cannot create file: " + errno_text(errno));
  // A FIFO or device cannot wait; where stat failed, open gives the reason.
  const bool stageable = exists ? S_ISREG(st.st_mode) : errno == ENOENT;
  if (!stageable || !open_temporary(exists, st)) open_directly(exists);
}

output::~output() { discard(); }

// A temporary file beside the target.  It is renamed over the target when
// nobody can tell that from writing the file: a new file, or one of one link,
// owned by the running user, without extended attributes, whose group and
// mode the temporary file can be given.  Any other file is copied into.
// False when no temporary file can be made.
bool output::open_temporary(bool exists, const struct ::stat& st) {
  const std::string folder = folder_part(target_);
  std::string base = target_.substr(folder.size());
  // "." + base + ".XXXXXX" must fit in one name of the folder.
  long name_max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const std::size_t room = name_max > 8 ? static_cast<std::size_t>(name_max - 8) : 0;
  if (base.size() > room) base.resize(room);
  std::string temp = folder + "." + base + ".XXXXXX";
  int slot = -1;
  const int fd = make_registered_temp(temp, slot);
  if (fd < 0) return false;
  bool renamed = !exists;
  if (exists && st.st_nlink == 1 && st.st_uid == ::geteuid() && !has_xattrs(target_)) {
    struct stat own;
    // Group first: a change of group may clear the set-id bits of the mode.
    renamed = ::fstat(fd, &own) == 0 && (own.st_gid == st.st_gid || ::fchown(fd, -1, st.st_gid) == 0) &&
              ::fchmod(fd, st.st_mode & 07777) == 0;
  } else if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    renamed = ::fchmod(fd, 0666 & ~mask) == 0;
  }
  if (!(renamed || exists) || !open_stream(fd)) {
    ::close(fd);
    remove_temp(temp, slot);
    return false;
  }
  temp_ = temp;
  slot_ = slot;
  way_ = renamed ? way::renamed : way::copied;
  can_seek_ = true;
  return true;
}

// Writes the target itself.  An existing file is opened without O_CREAT,
// which a folder with the sticky bit may refuse on another user's file.
void output::open_directly(bool exists) {
  way_ = way::direct;
  const int fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | (exists ? 0 : O_CREAT), 0666);
  if (fd < 0) fail("cannot create file: " + errno_text(errno));
  if (!open_stream(fd)) {
    const int err = errno;
    ::close(fd);
    fail("cannot create file: " + errno_text(err));
  }
  can_seek_ = ::lseek(fd, 0, SEEK_CUR) >= 0;
}

// The stream on the descriptor, with a buffer large enough that the records'
// many small values and the diagnostics' batches leave in few writes.  False
// (errno set) when it cannot be made; the descriptor is then still open.
bool output::open_stream(int fd) {
  constexpr std::size_t BUF_BYTES = std::size_t{1} << 20;
  buf_.reset(new (std::nothrow) char[BUF_BYTES]);
  f_ = ::fdopen(fd, "wb");
  if (f_ && buf_) std::setvbuf(f_, buf_.get(), _IOFBF, BUF_BYTES);
  return f_ != nullptr;
}

void output::discard() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
  remove_temp(temp_, slot_);
}

void output::fail(std::string_view what) {
  std::string msg = name_;
  msg += ": ";
  msg += what;
  discard();
  ferror::fexit(msg, ferror::IO_STATUS);
}

void output::write(const void* p, std::size_t n) {
  if (std::fwrite(p, 1, n, f_) != n) fail("write error: " + errno_text(errno));
  if (temp_.empty()) return;
  constexpr std::size_t SEND_BYTES = std::size_t{8} << 20;
  unsent_ += n;
  if (unsent_ < SEND_BYTES) return;
  unsent_ = 0;
  ::sync_file_range(::fileno(f_), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void output::finish() {
  if (!f_) return;
  registry& r = R();
  errno = 0;
  int err = std::fflush(f_) != 0 || std::ferror(f_) ? (errno != 0 ? errno : EIO) : 0;
  const int fd = ::fileno(f_);
  struct stat st;
  bool synced = false;
  if (err == 0 && way_ != way::direct && r.holding) {
    // Written back while the run goes on; the run waits for it only when it
    // puts its outputs in place.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  } else if (err == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (timed_fsync(fd) != 0) err = errno;
    synced = true;
  }
  if (std::fclose(f_) != 0 && err == 0) err = errno;
  f_ = nullptr;
  if (err != 0) fail("write error: " + errno_text(err));
  if (way_ == way::direct) return;
  r.held.push_back({name_, temp_, target_, way_ == way::copied, slot_, synced});
  temp_.clear();
  slot_ = -1;
  if (!r.holding) put_held_outputs_in_place();
}

}  // namespace da::replace
