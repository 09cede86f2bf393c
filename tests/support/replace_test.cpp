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

}  // namespace

// Held outputs change nothing until they are put in place, and then all take
// their places: a new file, an own file renamed over, and a file with a second
// link copied into (cut to the new length, seen through both links).
// Dropped instead, they leave every earlier file as it was and no temporary.
TEST(Replace, HeldOutputsTakeTheirPlacesTogetherOrNotAtAll) {
  for (const bool put : {true, false}) {
    SCOPED_TRACE(put ? "put in place" : "dropped");
    testkit::tmpdir w;
    const std::string d = w.path().string();
    const std::string long_earlier(5000, 'e');
    testkit::write_file(w.file("own"), "earlier own");
    testkit::write_file(w.file("linked"), long_earlier);
    ASSERT_EQ(::link(w.file("linked").c_str(), w.file("other").c_str()), 0);
    {
      const holding h;
      write_output(w.file("new"), "new 1");
      write_output(w.file("own"), "own 2");
      write_output(w.file("linked"), "linked 3");
      EXPECT_FALSE(std::filesystem::exists(w.file("new")));
      EXPECT_EQ(testkit::read_file(w.file("own")), "earlier own");
      EXPECT_EQ(testkit::read_file(w.file("linked")), long_earlier);
      EXPECT_EQ(hidden(d).size(), 3u);
      if (put) replace::put_held_outputs_in_place();
    }
    EXPECT_EQ(hidden(d), std::vector<std::string>{});
    if (put) {
      EXPECT_EQ(testkit::read_file(w.file("new")), "new 1");
      EXPECT_EQ(testkit::read_file(w.file("own")), "own 2");
      EXPECT_EQ(testkit::read_file(w.file("linked")), "linked 3");
      EXPECT_EQ(testkit::read_file(w.file("other")), "linked 3");
    } else {
      EXPECT_EQ(testkit::folder_entries(d), (std::vector<std::string>{"linked", "other", "own"}));
      EXPECT_EQ(testkit::read_file(w.file("own")), "earlier own");
      EXPECT_EQ(testkit::read_file(w.file("other")), long_earlier);
    }
  }
}

// A copy in place that cannot be made (the file size limit now refuses the
// second of two copies) changes no target, not even the first copy's: what
// every copy needs is made sure of first.  The output that could not be
// copied is kept, its place named; the others are dropped, as in any failed
// run.
TEST(Replace, ACopyThatCannotBeMadeChangesNoTarget) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  for (const char* f : {"first", "linked"}) {
    testkit::write_file(w.file(f), "earlier");
    ASSERT_EQ(::link(w.file(f).c_str(), w.file(std::string(f) + ".link").c_str()), 0);
  }
  const std::string output(100000, 'n');
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond the limit would end the test program.
  const auto old_xfsz = std::signal(SIGXFSZ, SIG_IGN);
  testkit::outcome o;
  {
    const holding h;
    write_output(w.file("first"), "first output");
    write_output(w.file("linked"), output);
    write_output(w.file("new"), "new");
    rlimit lim = saved;
    lim.rlim_cur = 50000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    o = testkit::capture([] { replace::put_held_outputs_in_place(); });
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  }
  std::signal(SIGXFSZ, old_xfsz);
  EXPECT_EQ(o.status, 2);
  const std::string lead = "prog: " + w.file("linked") + ": the complete output is kept in ";
  const std::string tail = " (copying it in place failed: File too large)\n";
  ASSERT_TRUE(o.err.starts_with(lead) && o.err.ends_with(tail) && o.err.find('\n') == o.err.size() - 1) << o.err;
  const std::string kept = o.err.substr(lead.size(), o.err.size() - lead.size() - tail.size());
  EXPECT_EQ(testkit::read_file(kept), output);
  EXPECT_EQ(testkit::read_file(w.file("first")), "earlier");
  EXPECT_EQ(testkit::read_file(w.file("linked")), "earlier");
  EXPECT_FALSE(std::filesystem::exists(w.file("new")));
  EXPECT_EQ(hidden(d), std::vector<std::string>{std::filesystem::path(kept).filename()});
}

// A failure that comes after a target has changed (here a rename refused
// because a folder took the output's name, and the copy that stands in for
// it refused too) keeps the complete new content of every output not yet in
// place, and says which outputs are in place and where the others are kept.
TEST(Replace, AFailureAfterATargetChangedKeepsEveryOutputNotInPlace) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  testkit::write_file(w.file("linked"), "earlier");
  ASSERT_EQ(::link(w.file("linked").c_str(), w.file("other").c_str()), 0);
  testkit::write_file(w.file("own"), "earlier");
  testkit::outcome o;
  {
    const holding h;
    write_output(w.file("linked"), "linked output");
    write_output(w.file("own"), "own output");
    write_output(w.file("new"), "new output");
    std::filesystem::remove(w.file("own"));
    std::filesystem::create_directories(w.file("own/sub"));
    o = testkit::capture([] { replace::put_held_outputs_in_place(); });
  }
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(testkit::read_file(w.file("other")), "linked output");
  EXPECT_TRUE(std::filesystem::is_directory(w.file("own/sub")));
  EXPECT_FALSE(std::filesystem::exists(w.file("new")));
  // Each kept file holds its output.
  const std::vector<std::string> kept = hidden(d);
  ASSERT_EQ(kept.size(), 2u);
  const std::string own_kept = kept[0].starts_with(".own.") ? kept[0] : kept[1];
  const std::string new_kept = kept[0].starts_with(".new.") ? kept[0] : kept[1];
  EXPECT_EQ(testkit::read_file(d + "/" + own_kept), "own output");
  EXPECT_EQ(testkit::read_file(d + "/" + new_kept), "new output");
  const std::string own = w.file("own"), fresh = w.file("new");
  EXPECT_EQ(o.err, "prog: " + own + ": cannot replace the file: Is a directory\n" +
                       "prog: " + own + ": the complete output is kept in " + d + "/" + own_kept +
                       " (copying it in place failed: Is a directory)\n" +
                       "prog: " + fresh + ": the complete output is kept in " + d + "/" + new_kept +
                       " (not put in place)\n" +
                       "prog: the outputs were written: " + w.file("linked") + "\n");
}

// A signal that lands on another thread of the process while an output is
// copied into its target (a file with a second link) waits until the copy is
// done: the target then holds the whole output, and the run ends by the
// signal.
TEST(Replace, ASignalOnAnotherThreadWaitsForTheCopy) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  testkit::write_file(w.file("out"), "earlier");
  ASSERT_EQ(::link(w.file("out").c_str(), w.file("other").c_str()), 0);
  const std::string output(std::size_t{16} << 20, 'n');
  const int status = in_child([&] {
    replace::hold_outputs();
    write_output(w.file("out"), output);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    const int target = ::open(w.file("other").c_str(), O_RDONLY | O_CLOEXEC);
    if (watch < 0 || target < 0 || ::inotify_add_watch(watch, w.file("other").c_str(), IN_MODIFY) < 0) ::_exit(99);
    // The second thread signals the process once the copy has begun to
    // change the target, and stays.
    std::thread([watch, target] {
      char first = 'e';
      alignas(inotify_event) char events[4096];
      while (first == 'e' && ::read(watch, events, sizeof events) > 0)
        if (::pread(target, &first, 1, 0) != 1) first = 'e';
      ::kill(::getpid(), SIGTERM);
      for (;;) ::pause();
    }).detach();
    replace::put_held_outputs_in_place();
  });
  EXPECT_EQ(status, 128 + SIGTERM);
  const std::string got = testkit::read_file(w.file("other"));
  EXPECT_TRUE(got == output) << "the target was left torn: " << got.size() << " bytes, "
                             << std::count(got.begin(), got.end(), 'n') << " of them new";
  EXPECT_EQ(testkit::folder_entries(d), (std::vector<std::string>{"other", "out"}));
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

// Makes the creation of a new file (an open with O_EXCL, as a temporary file
// is made) fail with err in this process, for good.
bool refuse_new_files(int err) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      // The flags, the low half of the third argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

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
