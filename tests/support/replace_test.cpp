#include "support/replace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/testkit.h"

using namespace da;

namespace {

std::vector<std::string> hidden(const std::string& dir) {
  std::vector<std::string> v;
  for (const std::string& e : testkit::folder_entries(dir))
    if (e[0] == '.') v.push_back(e);
  return v;
}

// Writes text to a new output of the name and finishes it.
void write_output(const std::string& name, const std::string& text) {
  replace::output o(name);
  o.write(text.data(), text.size());
  o.finish();
}

// Runs body in a child process, its error output sent to err_file; gives the
// child's process id.
pid_t start_child(const std::function<void()>& body, const std::string& err_file = "/dev/null") {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (e >= 0) ::dup2(e, 2);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  int status = 0;
  try {
    body();
  } catch (const command_line_support::program_end& end) {
    status = end.status();
  }
  ::_exit(status);
}

// How the child ended: its exit status, or 128 + the signal that ended it.
int child_status(pid_t pid) {
  int ws = 0;
  if (::waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

int in_child(const std::function<void()>& body, const std::string& err_file = "/dev/null") {
  return child_status(start_child(body, err_file));
}

// Outputs held for one test, and no longer after it.
struct holding {
  holding() { replace::hold_outputs(); }
  ~holding() {
    replace::drop_held_outputs();
    replace::hold_outputs(false);
  }
};

// Sees a folder opened itself, as it is to be flushed (by any process).
class folder_watch {
 public:
  explicit folder_watch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~folder_watch() { ::close(fd_); }
  folder_watch(const folder_watch&) = delete;
  folder_watch& operator=(const folder_watch&) = delete;
  // Whether the folder was opened since the watch began.
  bool opened() const {
    bool seen = false;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(fd_, events, sizeof events)) > 0;)
      for (const char* p = events; p < events + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & IN_ISDIR) != 0 && e->len == 0) seen = true;
        p += sizeof(inotify_event) + e->len;
      }
    return seen;
  }

 private:
  int fd_;
};

// A file with a second name: such a target is copied into.
void write_linked(const std::string& name, const std::string& text) {
  testkit::write_file(name, text);
  ASSERT_EQ(::link(name.c_str(), (name + ".link").c_str()), 0);
}

}  // namespace

// Held outputs change nothing until they are put in place, and then all take
// their places: a new file, an own file renamed over, and a file with a second
// link copied into (cut to the new length, seen through both links).  A
// target to be copied into that went away meanwhile is made as a new file,
// with the mode a new file gets.  Dropped instead, the outputs leave every
// earlier file as it was and no temporary.
TEST(Replace, HeldOutputsTakeTheirPlacesTogetherOrNotAtAll) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const bool put : {true, false}) {
    SCOPED_TRACE(put ? "put in place" : "dropped");
    testkit::tmpdir w;
    const std::string d = w.path().string();
    const std::string long_earlier(5000, 'e');
    testkit::write_file(w.file("own"), "earlier own");
    testkit::write_file(w.file("linked"), long_earlier);
    ASSERT_EQ(::link(w.file("linked").c_str(), w.file("other").c_str()), 0);
    write_linked(w.file("gone"), "earlier gone");
    ASSERT_EQ(::chmod(w.file("gone").c_str(), 0600), 0);
    {
      const holding h;
      write_output(w.file("new"), "new 1");
      write_output(w.file("own"), "own 2");
      write_output(w.file("linked"), "linked 3");
      write_output(w.file("gone"), "gone 4");
      EXPECT_FALSE(std::filesystem::exists(w.file("new")));
      EXPECT_EQ(testkit::read_file(w.file("own")), "earlier own");
      EXPECT_EQ(testkit::read_file(w.file("linked")), long_earlier);
      EXPECT_EQ(hidden(d).size(), 4u);
      std::filesystem::remove(w.file("gone"));
      if (put) replace::put_held_outputs_in_place();
    }
    EXPECT_EQ(hidden(d), std::vector<std::string>{});
    EXPECT_EQ(testkit::read_file(w.file("gone.link")), "earlier gone");
    if (put) {
      EXPECT_EQ(testkit::read_file(w.file("new")), "new 1");
      EXPECT_EQ(testkit::read_file(w.file("own")), "own 2");
      EXPECT_EQ(testkit::read_file(w.file("linked")), "linked 3");
      EXPECT_EQ(testkit::read_file(w.file("other")), "linked 3");
      EXPECT_EQ(testkit::read_file(w.file("gone")), "gone 4");
      struct stat st {};
      ASSERT_EQ(::stat(w.file("gone").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    } else {
      EXPECT_EQ(testkit::folder_entries(d), (std::vector<std::string>{"gone.link", "linked", "other", "own"}));
      EXPECT_EQ(testkit::read_file(w.file("own")), "earlier own");
      EXPECT_EQ(testkit::read_file(w.file("other")), long_earlier);
    }
  }
}

// A copy in place that cannot be made (the file size limit now refuses the
// third of three copies) changes no target, not even the first copy's: what
// every copy needs is made sure of first, and the room taken for the first
// copy is given back with the target's times.  A target that went away is
// not made again.  The output that could not be copied is kept, its place
// named; the others are dropped, as in any failed run.
TEST(Replace, ACopyThatCannotBeMadeChangesNoTarget) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  for (const char* f : {"first", "gone", "linked"}) write_linked(w.file(f), "earlier");
  const std::string first(40000, 'f'), output(100000, 'n');
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond the limit would end the test program.
  const auto old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
  testkit::outcome o;
  struct stat before {}, after {};
  {
    const holding h;
    write_output(w.file("first"), first);
    write_output(w.file("gone"), "gone output");
    write_output(w.file("linked"), output);
    write_output(w.file("new"), "new");
    std::filesystem::remove(w.file("gone"));
    ASSERT_EQ(::stat(w.file("first").c_str(), &before), 0);
    rlimit lim = saved;
    lim.rlim_cur = 50000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    o = testkit::capture([] { replace::put_held_outputs_in_place(); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(::stat(w.file("first").c_str(), &after), 0);
  }
  std::signal(SIGXFSZ, old_xfsz);
  EXPECT_EQ(o.status, 2);
  const std::string lead = "prog: " + w.file("linked") + ": the complete output is kept in ";
  const std::string tail = " (copying it in place failed: File too large)\n";
  ASSERT_TRUE(o.err.starts_with(lead) && o.err.ends_with(tail) && o.err.find('\n') == o.err.size() - 1) << o.err;
  const std::string kept = o.err.substr(lead.size(), o.err.size() - lead.size() - tail.size());
  EXPECT_EQ(testkit::read_file(kept), output);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  EXPECT_EQ(std::tie(after.st_mtim.tv_sec, after.st_mtim.tv_nsec, after.st_atim.tv_sec, after.st_atim.tv_nsec),
            std::tie(before.st_mtim.tv_sec, before.st_mtim.tv_nsec, before.st_atim.tv_sec, before.st_atim.tv_nsec));
  EXPECT_EQ(testkit::read_file(w.file("first")), "earlier");
  EXPECT_EQ(testkit::read_file(w.file("linked")), "earlier");
  EXPECT_FALSE(std::filesystem::exists(w.file("gone")));
  EXPECT_FALSE(std::filesystem::exists(w.file("new")));
  EXPECT_EQ(hidden(d), std::vector<std::string>{std::filesystem::path(kept).filename()});
}

// A failure that comes after a target has changed (here a rename refused
// because a folder took the output's name, and the copy that stands in for
// it refused too) keeps the complete new content of every output not yet in
// place, flushes the folder of the output renamed before it, and says which
// outputs are in place and where the others are kept.
TEST(Replace, AFailureAfterATargetChangedKeepsEveryOutputNotInPlace) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  write_linked(w.file("linked"), "earlier");
  testkit::write_file(w.file("own"), "earlier");
  testkit::outcome o;
  bool flushed = false;
  {
    const holding h;
    write_output(w.file("linked"), "linked output");
    write_output(w.file("new"), "new output");
    write_output(w.file("own"), "own output");
    write_output(w.file("last"), "last output");
    std::filesystem::remove(w.file("own"));
    std::filesystem::create_directories(w.file("own/sub"));
    const folder_watch watch(d);
    o = testkit::capture([] { replace::put_held_outputs_in_place(); });
    flushed = watch.opened();
  }
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(testkit::read_file(w.file("linked.link")), "linked output");
  EXPECT_EQ(testkit::read_file(w.file("new")), "new output");
  EXPECT_TRUE(std::filesystem::is_directory(w.file("own/sub")));
  EXPECT_FALSE(std::filesystem::exists(w.file("last")));
  // Each kept file holds its output.
  const std::vector<std::string> kept = hidden(d);
  ASSERT_EQ(kept.size(), 2u);
  const std::string own_kept = kept[0].starts_with(".own.") ? kept[0] : kept[1];
  const std::string last_kept = kept[0].starts_with(".last.") ? kept[0] : kept[1];
  EXPECT_EQ(testkit::read_file(d + "/" + own_kept), "own output");
  EXPECT_EQ(testkit::read_file(d + "/" + last_kept), "last output");
  const std::string own = w.file("own"), last = w.file("last");
  EXPECT_EQ(o.err, "prog: " + own + ": cannot replace the file: Is a directory\n" +
                       "prog: " + own + ": the complete output is kept in " + d + "/" + own_kept +
                       " (copying it in place failed: Is a directory)\n" +
                       "prog: " + last + ": the complete output is kept in " + d + "/" + last_kept +
                       " (not put in place)\n" +
                       "prog: the outputs were written: " + w.file("linked") + ", " + w.file("new") + "\n");
}

// A signal that comes while an output is copied into its target (a file with
// a second link) waits until the outputs are in place, whether another thread
// of the process takes it or every thread blocks it (as the one thread of a
// program does while it puts outputs in place): the target then holds the
// whole output, the folder of the output renamed after it is flushed, a line
// says what was written, and the run ends by the signal.
TEST(Replace, ASignalWaitsForTheOutputs) {
  for (const bool other_thread_blocks : {false, true}) {
    SCOPED_TRACE(other_thread_blocks ? "held by the kernel" : "taken by another thread");
    testkit::tmpdir w, logs;
    const std::string d = w.path().string(), err_file = logs.file("err");
    write_linked(w.file("out"), "earlier");
    const std::string output(std::size_t{16} << 20, 'n');
    const folder_watch watch(d);
    const int status = in_child(
        [&] {
          replace::hold_outputs();
          write_output(w.file("out"), output);
          write_output(w.file("fresh"), "fresh output");
          const int events = ::inotify_init1(IN_CLOEXEC);
          const int target = ::open(w.file("out.link").c_str(), O_RDONLY | O_CLOEXEC);
          if (events < 0 || target < 0 || ::inotify_add_watch(events, w.file("out.link").c_str(), IN_MODIFY) < 0)
            ::_exit(99);
          // The second thread signals the process once the copy has begun to
          // change the target, and stays.
          std::thread([events, target, other_thread_blocks] {
            if (other_thread_blocks) {
              sigset_t all;
              sigfillset(&all);
              ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            char first = 'e';
            alignas(inotify_event) char buf[4096];
            while (first == 'e' && ::read(events, buf, sizeof buf) > 0)
              if (::pread(target, &first, 1, 0) != 1) first = 'e';
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
          }).detach();
          replace::put_held_outputs_in_place();
        },
        err_file);
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_TRUE(watch.opened());
    EXPECT_EQ(testkit::read_file(err_file),
              "prog: the outputs were written: " + w.file("out") + ", " + w.file("fresh") + "\n");
    const std::string got = testkit::read_file(w.file("out.link"));
    EXPECT_TRUE(got == output) << "the target was left torn: " << got.size() << " bytes, "
                               << std::count(got.begin(), got.end(), 'n') << " of them new";
    EXPECT_EQ(testkit::read_file(w.file("fresh")), "fresh output");
    EXPECT_EQ(testkit::folder_entries(d), (std::vector<std::string>{"fresh", "out", "out.link"}));
  }
}

// Every signal whose default action ends the process, whatever sends it,
// removes the run's temporary files (of a finished output waiting for its
// place and of one being written) and ends the run as the signal would.
TEST(Replace, EveryEndingSignalRemovesTheTemporaryFiles) {
  const auto sent = [](int sig) { return [sig] { ::kill(::getpid(), sig); }; };
  const struct signal_case {
    const char* what;
    int sig;
    std::function<void()> cause;
  } cases[] = {
      {"SIGQUIT", SIGQUIT, sent(SIGQUIT)},
      {"SIGUSR1", SIGUSR1, sent(SIGUSR1)},
      {"SIGUSR2", SIGUSR2, sent(SIGUSR2)},
      {"SIGALRM", SIGALRM, sent(SIGALRM)},
      {"SIGVTALRM", SIGVTALRM, sent(SIGVTALRM)},
      {"SIGPROF", SIGPROF, sent(SIGPROF)},
      {"a real-time signal", SIGRTMIN + 1, sent(SIGRTMIN + 1)},
      {"a pipe whose reader left", SIGPIPE,
       [] {
         int p[2];
         if (::pipe(p) != 0) return;
         ::close(p[0]);
         if (::write(p[1], "x", 1) < 0) ::_exit(98);
       }},
      {"a CPU-time limit", SIGXCPU,
       [] {
         rlimit lim{};
         ::getrlimit(RLIMIT_CPU, &lim);
         lim.rlim_cur = 1;
         if (::setrlimit(RLIMIT_CPU, &lim) != 0) return;
         for (std::atomic<unsigned long> spin{0};;) spin.fetch_add(1, std::memory_order_relaxed);
       }},
  };
  std::vector<testkit::tmpdir> dirs(std::size(cases));
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    testkit::write_file(dirs[i].file("out"), "earlier");
    children.push_back(start_child([&, i] {
      replace::hold_outputs();
      write_output(dirs[i].file("out"), "finished output");
      replace::output writing(dirs[i].file("more"));
      writing.write("part", 4);
      cases[i].cause();
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(child_status(children[i]), 128 + cases[i].sig);
    EXPECT_EQ(testkit::folder_entries(dirs[i].path().string()), std::vector<std::string>{"out"});
    EXPECT_EQ(testkit::read_file(dirs[i].file("out")), "earlier");
  }
}

namespace {

// How a refused system call's argument is told apart.
enum class when { always, has_bits, at_least };

// Makes system call nr fail with err in this process, for good: always, or
// where the low half of argument arg has the bits of value or is at least
// value.
bool refuse_call(int nr, int err, when test = when::always, int arg = 0, std::uint32_t value = 0) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  const sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(err));
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> code = {
      sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      allow,
      sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (test == when::always) {
    code.insert(code.end(), {sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
                             refuse, allow});
  } else {
    const std::uint16_t op = test == when::has_bits ? BPF_JSET : BPF_JGE;
    code.insert(code.end(),
                {sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 3),
                 sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                          static_cast<std::uint32_t>(offsetof(seccomp_data, args) + arg * sizeof(std::uint64_t))),
                 sock_filter BPF_JUMP(BPF_JMP | op | BPF_K, value, 0, 1), refuse, allow});
  }
  const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Makes the creation of a new file (an open with O_EXCL, as a temporary file
// is made) fail with err in this process, for good.
bool refuse_new_files(int err) { return refuse_call(__NR_openat, err, when::has_bits, 2, O_EXCL); }

}  // namespace

// No temporary file can be made beside an existing output.  For another
// reason than permission (no inode left, a quota) the run ends before
// anything is changed, naming the output and the reason; where this user may
// not make a file in the folder, the output is written into the file itself.
TEST(Replace, WithoutATemporaryFileOnlyAFolderClosedToTheUserIsWrittenDirectly) {
  const struct no_temp_case {
    const char* what;
    // Sets up the folder d (in the test program) and gives the output's
    // name, "" when that is not possible here.
    std::function<std::string(const std::string& d)> setup;
    // Run in the child before the output is made; false when not possible.
    std::function<bool()> in_child;
    std::string reason;  // "": the output is written directly
  } cases[] = {
      {"a file system out of inodes",
       [](const std::string& d) {
         const std::string fs = d + "/fs";
         std::filesystem::create_directory(fs);
         if (std::system(("mount -t tmpfs -o size=1m,nr_inodes=8 none " + fs + " 2>/dev/null").c_str()) != 0)
           return std::string();
         testkit::write_file(fs + "/out", "earlier");
         for (int n = 0; n < 100; ++n) {
           const int fd = ::open((fs + "/f" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
           if (fd < 0) break;
           ::close(fd);
         }
         return fs + "/out";
       },
       [] { return true; }, "No space left on device"},
      {"a quota that refuses new files",
       [](const std::string& d) {
         testkit::write_file(d + "/out", "earlier");
         return d + "/out";
       },
       [] { return refuse_new_files(EDQUOT); }, "Disk quota exceeded"},
      {"a folder closed to the user",
       [](const std::string& d) {
         testkit::write_file(d + "/out", "earlier");
         ::chmod((d + "/out").c_str(), 0666);
         ::chmod(d.c_str(), 0755);
         return ::geteuid() == 0 ? d + "/out" : std::string();
       },
       [] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, ""},
  };
  for (const no_temp_case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::tmpdir w, logs;
    const std::string d = w.path().string(), err_file = logs.file("err");
    const std::string out = c.setup(d);
    if (out.empty()) {
      std::printf("skipped (not possible here): %s\n", c.what);
      continue;
    }
    const std::string folder = std::filesystem::path(out).parent_path();
    const std::vector<std::string> entries = testkit::folder_entries(folder);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    const int status = in_child(
        [&] {
          if (!c.in_child()) ::_exit(97);
          replace::hold_outputs();
          write_output(out, "new output");
          replace::put_held_outputs_in_place();
        },
        err_file);
    const std::string err = testkit::read_file(err_file);
    if (c.reason.empty()) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(testkit::read_file(out), "new output");
      ASSERT_EQ(::stat(out.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(err, "prog: " + out + ": cannot create a temporary file beside it: " + c.reason + "\n");
      EXPECT_EQ(testkit::read_file(out), "earlier");
    }
    EXPECT_EQ(testkit::folder_entries(folder), entries);
    if (folder != d) std::system(("umount " + folder).c_str());
  }
}

// A new output goes through its temporary file and is renamed into place
// also where the file system refuses to change a file's mode: it is made
// with the mode a new file gets, so that a run that fails leaves no file.
TEST(Replace, ANewOutputIsRenamedWhereNoModeCanBeChanged) {
  testkit::tmpdir w, logs;
  const std::string d = w.path().string(), err_file = logs.file("err");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int status = in_child(
      [&] {
        if (!refuse_call(__NR_fchmod, EPERM) || !refuse_call(__NR_fchmodat, EPERM)) ::_exit(97);
        replace::hold_outputs();
        write_output(w.file("new"), "new output");
        if (std::filesystem::exists(w.file("new"))) ::_exit(3);
        replace::put_held_outputs_in_place();
      },
      err_file);
  EXPECT_EQ(status, 0) << testkit::read_file(err_file);
  EXPECT_EQ(testkit::read_file(w.file("new")), "new output");
  struct stat st {};
  ASSERT_EQ(::stat(w.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  EXPECT_EQ(testkit::folder_entries(d), std::vector<std::string>{"new"});
}

// A copy whose first write fails (the disk full by the time it begins) has
// not changed its target: the run fails as one that changed nothing, the
// copy's output kept and named, the others dropped.
TEST(Replace, ACopyWhoseFirstWriteFailsHasChangedNothing) {
  testkit::tmpdir w, logs;
  const std::string d = w.path().string(), err_file = logs.file("err");
  write_linked(w.file("anal"), "earlier");
  const std::string analysis(100000, 'a');
  const int status = in_child(
      [&] {
        replace::hold_outputs();
        write_output(w.file("anal"), analysis);
        write_output(w.file("new"), "new");
        // Writes of 64 KiB or more now fail; shorter ones (messages, the
        // sanitizer's own) still go through.
        if (!refuse_call(__NR_write, ENOSPC, when::at_least, 2, 1 << 16)) ::_exit(97);
        replace::put_held_outputs_in_place();
      },
      err_file);
  EXPECT_EQ(status, 2);
  const std::string err = testkit::read_file(err_file);
  const std::string lead = "prog: " + w.file("anal") + ": the complete output is kept in ";
  const std::string tail = " (copying it in place failed: No space left on device)\n";
  ASSERT_TRUE(err.starts_with(lead) && err.ends_with(tail) && err.find('\n') == err.size() - 1) << err;
  const std::string kept = err.substr(lead.size(), err.size() - lead.size() - tail.size());
  EXPECT_EQ(testkit::read_file(kept), analysis);
  EXPECT_EQ(testkit::read_file(w.file("anal.link")), "earlier");
  EXPECT_EQ(hidden(d), std::vector<std::string>{std::filesystem::path(kept).filename()});
  EXPECT_FALSE(std::filesystem::exists(w.file("new")));
}

// However many outputs are copied into place, the files open at once stay
// few: twenty copies go through under a limit of eight open files.
TEST(Replace, ManyCopiesNeedFewOpenFiles) {
  testkit::tmpdir w, logs;
  const std::string err_file = logs.file("err");
  constexpr int N = 20;
  for (int i = 0; i < N; ++i) write_linked(w.file("out" + std::to_string(i)), "earlier");
  const int status = in_child(
      [&] {
        replace::hold_outputs();
        for (int i = 0; i < N; ++i) write_output(w.file("out" + std::to_string(i)), "output " + std::to_string(i));
        ::close_range(3, ~0U, 0);
        const rlimit lim{8, 8};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(97);
        replace::put_held_outputs_in_place();
      },
      err_file);
  EXPECT_EQ(status, 0) << testkit::read_file(err_file);
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(testkit::read_file(w.file("out" + std::to_string(i) + ".link")), "output " + std::to_string(i));
  EXPECT_EQ(hidden(w.path().string()), std::vector<std::string>{});
}

// Whether an output can be written is judged without making or changing
// anything, and a descriptor of the process by the way it is open.
TEST(Replace, WritabilityIsJudgedWithoutChangingAnything) {
  testkit::tmpdir w;
  std::filesystem::create_directory(w.file("dir"));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const struct {
    std::string name;
    int why;
  } cases[] = {
      {w.file("missing"), 0},
      {w.file("nofolder/missing"), ENOENT},
      {w.file("dir"), EISDIR},
      {"/dev/fd/" + std::to_string(p[1]), 0},
      {"/proc/self/fd/" + std::to_string(p[0]), EBADF},
      {"/dev/fd/" + std::to_string(p[1] + 100), ENOENT},  // not open
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace::unwritable_because(c.name), c.why);
  }
  EXPECT_EQ(testkit::folder_entries(w.path().string()), std::vector<std::string>{"dir"});
  // The link to the descriptor is not followed by its text ("pipe:[N]").
  EXPECT_EQ(replace::follow_links("/dev/fd/" + std::to_string(p[1])), "/dev/fd/" + std::to_string(p[1]));
  ::close(p[0]);
  ::close(p[1]);
}
