#include "support/replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "support/command_line_support.h"
#include "support/ferror.h"

namespace da::replace {

namespace {

constexpr long PROC_FS_MAGIC = 0x9fa0;  // statfs f_type of /proc

// The signals whose default action ends the process: a run ended by one
// removes its temporary files first.
sigset_t make_ending_signals() {
  sigset_t s;
  sigemptyset(&s);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                        SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGSYS})
    sigaddset(&s, sig);
#ifdef SIGSTKFLT
  sigaddset(&s, SIGSTKFLT);
#endif
#ifdef SIGPWR
  sigaddset(&s, SIGPWR);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&s, sig);
  return s;
}

// Signals the kernel sends for a faulting instruction, which cannot wait.
bool is_fault(int sig, const siginfo_t* info) {
  return (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGSYS) &&
         info != nullptr && info->si_code > 0;
}

// A finished output waiting to be put in place.
struct held_output {
  std::string name;    // as given, for messages
  std::string temp;    // its complete temporary file
  std::string target;  // the file it takes the place of
  bool copied;         // copied into the target rather than renamed over it
  int slot;            // its entry among the temporary files
  bool synced;         // already flushed to the disk
};

// What the outputs of the process share.
struct registry {
  sigset_t ending = make_ending_signals();
  std::vector<std::string> temps;  // what a signal removes; "" for a free entry
  bool handlers_set = false;
  bool holding = false;
  std::vector<held_output> held;
  std::vector<std::string> placed;  // names of the outputs put in place by the run
  int busy_depth = 0;               // nesting of busy sections
  double sync_seconds = 0;
};
// Made on first use and never destroyed: outputs in static storage may
// outlive any other static object.
registry* g_registry = nullptr;
registry& R() {
  if (!g_registry) g_registry = new registry;
  return *g_registry;
}

// Who may act on the temporary files and the targets.  The thread that writes
// the outputs marks itself BUSY while it changes the list of temporary files
// or puts outputs in place; a signal handler, on whichever thread it runs,
// takes the state from IDLE to ENDING before it walks the list, and while the
// state is BUSY only records its signal, which the busy thread acts on when
// it is done.  Only the thread that holds the state touches the list.
enum : int { IDLE, BUSY, ENDING };
std::atomic<int> g_state{IDLE};
std::atomic<int> g_pending{0};  // the first signal that came while BUSY
static_assert(std::atomic<int>::is_always_lock_free);

std::string errno_text(int err) { return std::strerror(err); }

// Ends the process as sig ends one that does not catch it, the run's
// temporary files removed first when remove is set.
[[noreturn]] void end_by(int sig, bool remove) {
  sigset_t s = g_registry->ending;
  ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
  if (remove)
    for (const std::string& t : g_registry->temps)
      if (!t.empty()) ::unlink(t.c_str());
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigemptyset(&s);
  sigaddset(&s, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the signal's default action ends the process
}

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

extern "C" void on_ending_signal(int sig, siginfo_t* info, void*) {
  int state = IDLE;
  if (is_fault(sig, info)) {
    // The faulting instruction cannot be taken back: the run ends now, its
    // temporary files left only where they were being changed.
    end_by(sig, g_state.compare_exchange_strong(state, ENDING));
  }
  int none = 0;
  g_pending.compare_exchange_strong(none, sig);
  if (g_state.compare_exchange_strong(state, ENDING)) end_by(sig, true);
  // Another thread is ending the process.
  if (state == ENDING) wait_for_the_end();
  // BUSY: the busy thread ends the run by the signal once it is done.
}

// Whether a signal that ends the run waits for the busy section to end:
// recorded by the handler on another thread, or held by the kernel while
// every thread blocks it (as a program of one thread does).
bool ending_signal_waits() {
  if (g_pending.load() != 0) return true;
  sigset_t held;
  if (::sigpending(&held) != 0) return false;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction act {};
    if (sigismember(&held, sig) == 1 && sigismember(&g_registry->ending, sig) == 1 &&
        ::sigaction(sig, nullptr, &act) == 0 &&
        ((act.sa_flags & SA_SIGINFO) != 0 ? act.sa_sigaction == on_ending_signal : act.sa_handler == SIG_DFL))
      return true;
  }
  return false;
}

// Marks the calling thread busy for its lifetime (sections nest), the ending
// signals blocked on it: a signal, on whichever thread it lands, waits until
// the section ends, and the run then ends by it.
class busy_section {
 public:
  busy_section() {
    registry& r = R();
    if (r.busy_depth++ > 0) return;
    ::pthread_sigmask(SIG_BLOCK, &r.ending, &saved_);
    int state = IDLE;
    if (!g_state.compare_exchange_strong(state, BUSY)) wait_for_the_end();
  }
  ~busy_section() {
    registry& r = R();
    if (--r.busy_depth > 0) return;
    const int err = errno;
    g_state.store(IDLE);
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    if (const int sig = g_pending.exchange(0); sig != 0) {
      int state = IDLE;
      if (g_state.compare_exchange_strong(state, ENDING)) end_by(sig, true);
      wait_for_the_end();
    }
    errno = err;
  }
  busy_section(const busy_section&) = delete;
  busy_section& operator=(const busy_section&) = delete;

 private:
  sigset_t saved_;
};

// Once, on the first temporary file: a signal ignored at start (as under
// nohup) stays ignored, and one that has a handler already keeps it.
void set_signal_handlers() {
  registry& r = R();
  if (r.handlers_set) return;
  r.handlers_set = true;
  struct sigaction act {};
  act.sa_sigaction = on_ending_signal;
  act.sa_flags = SA_SIGINFO | SA_RESTART;
  act.sa_mask = r.ending;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigismember(&r.ending, sig) == 1 && ::sigaction(sig, nullptr, &old) == 0 &&
        (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL)
      ::sigaction(sig, &act, nullptr);
  }
}

// Makes a new file of the name, its last six characters (the template's
// "XXXXXX") chosen at random, with the given mode (less the umask), and enters
// it among those a signal removes.  The file's descriptor, or -1 (errno set).
int make_registered_temp(std::string& name, int& slot, mode_t mode) {
  const busy_section busy;
  set_signal_handlers();
  registry& r = R();
  slot = -1;
  for (std::size_t i = 0; i < r.temps.size() && slot < 0; ++i)
    if (r.temps[i].empty()) slot = static_cast<int>(i);
  if (name.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::uint64_t NLETTERS = sizeof LETTERS - 1;
  const std::size_t at = name.size() - 6;
  int fd = -1;
  for (std::uint64_t tries = 0; fd < 0 && tries < 100; ++tries) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
      // No randomness yet (early at boot): the clock and the process will do.
      bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(::getpid()) << 32) ^ (tries * 0x9E3779B97F4A7C15u);
    for (std::size_t k = 0; k < 6; ++k, bits /= NLETTERS) name[at + k] = LETTERS[bits % NLETTERS];
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0 && errno != EEXIST) return -1;
  }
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
  const busy_section busy;
  std::string& entry = R().temps[static_cast<std::size_t>(slot)];
  if (entry == temp) entry.clear();
}

void remove_temp(std::string& temp, int& slot) {
  const busy_section busy;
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

// Reads what get (a call of the extended attribute family, asked first for
// the size with no room) gives into out; false (errno set) when it fails.
template <class Get>
bool read_sized(Get get, std::string& out) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = get(nullptr, 0);
    if (n < 0) return false;
    out.resize(static_cast<std::size_t>(n));
    if (n == 0) return true;
    const ssize_t got = get(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: it grew meanwhile
  }
  return false;
}

// The names in a list of extended attributes; a file system without them has
// none.  False when the list cannot be read.
template <class List>
bool attribute_names(List list, std::vector<std::string>& names) {
  std::string all;
  if (!read_sized(list, all)) return errno == ENOTSUP;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    names.push_back(all.substr(at, end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return true;
}

// Gives the temporary file the target's extended attributes (access lists
// and security labels among them) and no others, so that it can take the
// target's place unnoticed.  False when one of them cannot be read or set.
bool give_attributes(const std::string& target, int fd) {
  std::vector<std::string> wanted, had;
  if (!attribute_names([&](char* b, std::size_t n) { return ::llistxattr(target.c_str(), b, n); }, wanted) ||
      !attribute_names([&](char* b, std::size_t n) { return ::flistxattr(fd, b, n); }, had))
    return false;
  std::string value;
  for (const std::string& a : wanted)
    if (!read_sized([&](char* b, std::size_t n) { return ::lgetxattr(target.c_str(), a.c_str(), b, n); }, value) ||
        ::fsetxattr(fd, a.c_str(), value.data(), value.size(), 0) != 0)
      return false;
  // Those it was given by its folder (a default access list) that the target lacks.
  for (const std::string& a : had)
    if (std::find(wanted.begin(), wanted.end(), a) == wanted.end() && ::fremovexattr(fd, a.c_str()) != 0)
      return false;
  return true;
}

// Reads the descriptor's access mode: 0 when it may be written, else the
// reason.
int descriptor_unwritable(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return errno;
  return (fl & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

// A complete temporary file to be copied into its target, without cutting
// the target short first.  No file stays open from the preparation to the
// copy, so that the files open at once are as few however many outputs a run
// copies.
struct copy_job {
  off_t size = 0;         // the bytes to copy
  struct stat found {};   // the target as the preparation found it
  bool reserved = false;  // room was taken in the target and is not the copy's yet
};

// What a copy in place came to.
struct copy_result {
  int err = 0;           // 0, or what stopped it
  bool touched = false;  // the target was changed (bytes reached it) before it stopped
};

// Makes sure of what the copy of from into the existing file to needs (to
// opened for writing, room under the file size limit, the disk blocks),
// changing nothing of to but the room it holds.  0 or the error.
int prepare_copy(const std::string& from, const std::string& to, copy_job& job) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return errno;
  job.size = st.st_size;
  const int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return errno;
  int err = 0;
  rlimit lim{};
  if (::fstat(out, &job.found) != 0) {
    err = errno;
  } else if (!S_ISREG(job.found.st_mode) || job.size == 0) {
    // No room to make.
  } else if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
             static_cast<rlim_t>(job.size) > lim.rlim_cur) {
    err = EFBIG;
  } else {
    job.reserved = true;
    if (::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, job.size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
      err = errno;
  }
  ::close(out);
  return err;
}

// Gives a target that the run leaves as it was what preparing its copy took:
// the blocks reserved beyond its end, then its access and modification times
// (which reserving and giving back may change).
void give_back_room(const std::string& to, copy_job& job) {
  if (!job.reserved) return;
  job.reserved = false;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat now;
  if (::fstat(fd, &now) == 0 && now.st_blocks > job.found.st_blocks) {
    // Cutting a file at its own length frees the blocks beyond it; should
    // that fail, the room stays taken and the content is as it was.
    [[maybe_unused]] const int cut = ::ftruncate(fd, now.st_size);
  }
  const timespec times[2] = {job.found.st_atim, job.found.st_mtim};
  ::futimens(fd, times);
  ::close(fd);
}

// Writes from's bytes over those of to through buf, then cuts to at their
// length and flushes it to the disk.
copy_result run_copy(const std::string& from, const std::string& to, const copy_job& job, char* buf,
                     std::size_t buf_bytes) {
  copy_result res;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errno, false};
  const int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) {
    res.err = errno;
    ::close(in);
    return res;
  }
  while (res.err == 0) {
    const ssize_t got = ::read(in, buf, buf_bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) res.err = errno;
      break;
    }
    for (ssize_t done = 0; done < got && res.err == 0;) {
      const ssize_t put = ::write(out, buf + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno != EINTR) res.err = errno;
      if (put > 0) {
        res.touched = true;
        done += put;
      }
    }
  }
  const bool regular = S_ISREG(job.found.st_mode);
  if (res.err == 0 && regular) {
    if (::ftruncate(out, job.size) != 0)
      res.err = errno;
    else if (job.size < job.found.st_size)
      res.touched = true;
  }
  if (res.err == 0 && regular && timed_fsync(out) != 0) res.err = errno;
  if (::close(out) != 0 && res.err == 0) res.err = errno;
  ::close(in);
  return res;
}

// The folders of the outputs renamed into place, each with the name of one
// of those outputs.
using folder_list = std::map<std::string, std::string>;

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

// Flushes each folder once, a line naming an output in each one that fails;
// false when one did.
bool sync_folders(const folder_list& folders) {
  bool synced = true;
  for (const auto& [folder, name] : folders)
    if (const int err = sync_folder(folder); err != 0) {
      ferror::finfo(name + ": write error: " + errno_text(err));
      synced = false;
    }
  return synced;
}

// Takes the output's temporary file out of those a signal removes (it was
// renamed, or is kept); its name.
std::string release(held_output& h) {
  unregister_temp(h.slot, h.temp);
  h.slot = -1;
  std::string kept;
  kept.swap(h.temp);
  return kept;
}

// The output could not be put in place: its complete temporary file is kept,
// and the program ends saying where.  While no target has changed, the
// outputs not yet in place are dropped, as in any failed run; once one has,
// each of them is kept too and named, the folders of those renamed into
// place are flushed, and a line names those in place.
[[noreturn]] void keep_and_end(held_output& h, const copy_result& copy, const folder_list& renamed) {
  registry& r = R();
  const std::string line = h.name + ": the complete output is kept in " + release(h) +
                           " (copying it in place failed: " + errno_text(copy.err) + ")";
  if (copy.touched) ferror::finfo(h.name + ": the file is left incomplete by the failed copy");
  if (r.placed.empty() && !copy.touched) {
    drop_held_outputs();
    ferror::fexit(line, ferror::IO_STATUS);
  }
  ferror::finfo(line);
  for (held_output& o : r.held)
    if (!o.temp.empty())
      ferror::finfo(o.name + ": the complete output is kept in " + release(o) + " (not put in place)");
  sync_folders(renamed);
  tell_outputs_written();
  drop_held_outputs();
  command_line_support::program_exit(ferror::IO_STATUS);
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

void hold_outputs(bool hold) {
  registry& r = R();
  r.holding = hold;
  if (hold) r.placed.clear();
}

void drop_held_outputs() {
  registry& r = R();
  const busy_section busy;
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
  // A signal now waits until every output is in place and the folders are
  // flushed: none is left half copied, no complete temporary file is removed
  // after its target was touched, and the run says what it wrote before the
  // signal ends it.
  const busy_section busy;
  folder_list folders;
  constexpr std::size_t BUF_BYTES = std::size_t{1} << 18;
  std::unique_ptr<char[]> buf;
  // Output h is in place; a copy's temporary file goes.
  const auto placed = [&](held_output& h, bool renamed) {
    if (renamed)
      release(h);
    else
      remove_temp(h.temp, h.slot);
    r.placed.push_back(h.name);
  };
  std::vector<copy_job> jobs(r.held.size());
  // Output i could not be copied in place (why: the error of the rename
  // refused before, or 0).  The targets not changed get back the room taken
  // for their copies.
  const auto fail = [&](std::size_t i, int why, const copy_result& res) {
    if (res.touched) jobs[i].reserved = false;
    for (std::size_t k = 0; k < jobs.size(); ++k) give_back_room(r.held[k].target, jobs[k]);
    if (why != 0) ferror::finfo(r.held[i].name + ": cannot replace the file: " + errno_text(why));
    keep_and_end(r.held[i], res, folders);
  };
  const auto prepare = [&](std::size_t i, int why) {
    if (!buf) buf.reset(new (std::nothrow) char[BUF_BYTES]);
    const int err = buf ? prepare_copy(r.held[i].temp, r.held[i].target, jobs[i]) : ENOMEM;
    if (err != 0) fail(i, why, {err, false});
  };
  const auto copy = [&](std::size_t i, int why) {
    const copy_result res = run_copy(r.held[i].temp, r.held[i].target, jobs[i], buf.get(), BUF_BYTES);
    if (res.err != 0) fail(i, why, res);
    jobs[i].reserved = false;
    placed(r.held[i], false);
  };
  // What every copy needs (the buffer, each target open, room for each) is
  // made sure of before the first target is touched, so that a full disk or
  // a refused open changes nothing; the copies then go first, as they are
  // the ones that may still fail.  A target gone by now is not made again
  // by a copy: the output is a new file, renamed into place like any other.
  for (std::size_t i = 0; i < r.held.size(); ++i) {
    held_output& h = r.held[i];
    if (!h.copied) continue;
    struct stat st;
    if (::lstat(h.target.c_str(), &st) != 0 && errno == ENOENT) {
      h.copied = false;
      const mode_t mask = ::umask(0);
      ::umask(mask);
      // Where the file system refuses the mode, it keeps the one it gave.
      ::chmod(h.temp.c_str(), 0666 & ~mask);
      continue;
    }
    prepare(i, 0);
  }
  for (std::size_t i = 0; i < r.held.size(); ++i)
    if (r.held[i].copied) copy(i, 0);
  for (std::size_t i = 0; i < r.held.size(); ++i) {
    held_output& h = r.held[i];
    if (h.temp.empty()) continue;
    if (::rename(h.temp.c_str(), h.target.c_str()) == 0) {
      folders.emplace(folder_or_here(h.target), h.name);
      placed(h, true);
      continue;
    }
    // A refused rename (a file mounted over the name) leaves a copy.
    const int why = errno;
    prepare(i, why);
    copy(i, why);
  }
  r.held.clear();
  const bool synced = sync_folders(folders);
  if (!synced || ending_signal_waits()) tell_outputs_written();
  if (!synced) command_line_support::program_exit(ferror::IO_STATUS);
  // A signal that waited ends the run here, as the busy section ends.
}

void tell_outputs_written() {
  const registry& r = R();
  if (r.placed.empty()) return;
  std::string names;
  for (const std::string& n : r.placed) names += (names.empty() ? "" : ", ") + n;
  ferror::finfo("the outputs were written: " + names);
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
  if (!stageable) {
    open_directly(exists);
    return;
  }
  const int err = open_temporary(exists, st);
  if (err == 0) return;
  // Where this user may not make a file in the folder, the target itself is
  // written.  A folder that is not there has no file to write either.  Any
  // other failure (no inode left, a quota, memory) ends the run before
  // anything is changed: writing the target directly would destroy the
  // earlier file should the run then fail.
  if (err == EACCES || err == EPERM || err == EROFS)
    open_directly(exists);
  else if (err == ENOENT || err == ENOTDIR || err == ELOOP)
    fail("cannot create file: " + errno_text(err));
  else
    fail("cannot create a temporary file beside it: " + errno_text(err));
}

output::~output() { discard(); }

// A temporary file beside the target.  It is renamed over the target when
// nobody can tell that from writing the file: a new file, or one of one link,
// owned by the running user, whose group, mode and extended attributes the
// temporary file can be given.  Any other file is copied into.  0, or why no
// temporary file could be made.
int output::open_temporary(bool exists, const struct ::stat& st) {
  const std::string folder = folder_part(target_);
  std::string base = target_.substr(folder.size());
  // "." + base + ".XXXXXX" must fit in one name of the folder.
  long name_max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const std::size_t room = name_max > 8 ? static_cast<std::size_t>(name_max - 8) : 0;
  if (base.size() > room) base.resize(room);
  std::string temp = folder + "." + base + ".XXXXXX";
  int slot = -1;
  // A new file is made with the mode it would have if written directly (so
  // that it needs no change of mode, which some file systems refuse); one
  // that takes an existing file's place is readable by this user only until
  // it is given that file's mode, or copied into it.
  const int fd = make_registered_temp(temp, slot, exists ? 0600 : 0666);
  if (fd < 0) return errno;
  bool renamed = !exists;
  if (exists && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
    struct stat own;
    // Group first: a change of group may clear the set-id bits of the mode.
    renamed = ::fstat(fd, &own) == 0 && (own.st_gid == st.st_gid || ::fchown(fd, -1, st.st_gid) == 0) &&
              ::fchmod(fd, st.st_mode & 07777) == 0 && give_attributes(target_, fd);
  }
  if (!open_stream(fd)) {
    const int err = errno;
    ::close(fd);
    remove_temp(temp, slot);
    return err;
  }
  temp_ = temp;
  slot_ = slot;
  way_ = renamed ? way::renamed : way::copied;
  can_seek_ = true;
  return 0;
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
  if (r.holding) return;
  // Put in place on its own, as a run of one output.
  r.placed.clear();
  put_held_outputs_in_place();
}

}  // namespace da::replace
