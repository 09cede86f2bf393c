// How the outputs reach their files, the programs run as processes: a run
// ended by a signal while writing leaves neither its temporary file nor a
// changed output; another user's file in a shared folder is written, not
// replaced, and never left torn; a signal while an output is copied in place
// waits for the copy; the analysis goes down a pipe, and through the
// process's own descriptors; a text output cut short by a file size limit is
// a write error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/run_program.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/testkit.h"

namespace {

// Cycles written once when first needed: a strip of 2 members and 8
// observations, for quick runs whose diagnostics end in a short summary; a
// global one of 6 members, whose analysis (50 MB) takes long enough to write
// for a signal to arrive while it is being written.
constexpr int LARGE_MEMBERS = 6;
const fixture::cycle_files& cycle(bool large) {
  static testkit::tmpdir dir;
  static std::optional<fixture::cycle_files> f[2];
  std::optional<fixture::cycle_files>& c = f[large ? 1 : 0];
  if (!c) {
    fixture::cycle_params p;
    p.dir = dir.file(large ? "global" : "strip");
    std::filesystem::create_directory(p.dir);
    p.nsol = large ? LARGE_MEMBERS : 2;
    p.nobs = large ? 10 : 8;
    p.global = large;
    if (!large) p.south = 30, p.north = 60, p.psouth = 40, p.pnorth = 50;
    c = fixture::make_cycle(p);
  }
  return *c;
}

// lokan on a cycle over a two-point box, with the extra options after.
std::vector<std::string> lokan_args(const std::string& dir, bool large, std::vector<std::string> extra = {}) {
  testkit::write_file(dir + "/box.nml", "&nlvars idxgrid = 1, 2, 0, 0, 1, 1 /\n");
  std::vector<std::string> a = {"-n", std::to_string(large ? LARGE_MEMBERS : 2), "-b", cycle(large).background,
                                "-o", cycle(large).obs, "-N", "box.nml"};
  if (large) a.push_back("-g");
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The analysis of a plain run on the small cycle.
const std::string& small_analysis() {
  static std::optional<std::string> a;
  if (!a) {
    testkit::tmpdir w;
    const runprog::result r = runprog::run(LOKAN_EXE, lokan_args(w.path().string(), false),
                                           w.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    a = testkit::read_file(w.file("egrid.out"));
  }
  return *a;
}

std::vector<std::string> hidden_entries(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') v.push_back(e.path().filename());
  return v;
}

// Whether the started process has ended (it is not reaped).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Stops the started process and waits until it is stopped; false when it
// ended first.
bool stop(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const std::string stat_file = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    if (has_ended(pid)) return false;
    const std::string st = testkit::read_file(stat_file);
    const std::size_t paren = st.rfind(')');
    if (paren != std::string::npos && paren + 2 < st.size() && (st[paren + 2] == 'T' || st[paren + 2] == 't'))
      return true;
    ::usleep(200);
  }
}

// Waits until a file whose name starts with prefix is made in dir (watched
// through w, an inotify descriptor), or with prefix "" until a watched file
// changes, or the process ends or the deadline passes; true when the event
// was seen.
bool wait_for_file(int w, const std::string& prefix, pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < deadline && !has_ended(pid)) {
    pollfd p{w, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    const ssize_t n = ::read(w, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // A watched file's own events carry no name.
      if (e->len == 0 ? prefix.empty() : std::string(e->name).starts_with(prefix)) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

}  // namespace

// A signal that arrives while the analysis is being written (or an abort)
// removes its temporary file and ends the run as the signal does, leaving
// the earlier analysis as it was; a signal ignored from the start (as under
// nohup) stays ignored, and the run completes.
TEST(Outputs, SignalWhileWritingRemovesTheTemporaryFile) {
  struct signal_case {
    const char* what;
    int sig;
    bool ignored;  // ignored when lokan starts
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGABRT (as from an internal failure)", SIGABRT, false},
      {"SIGHUP ignored from the start", SIGHUP, true},
  };
  // An aborted run leaves no core file to clear away.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const std::string earlier = "the analysis of an earlier run\n";
  const auto temporary_there = [](const std::string& d) {
    const std::vector<std::string> v = hidden_entries(d);
    return std::any_of(v.begin(), v.end(), [](const std::string& n) { return n.starts_with(".egrid.out."); });
  };
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::tmpdir w;
    const std::string d = w.path().string();
    // The run is stopped as soon as its temporary file appears and signalled
    // only if the file is still there, so that the signal surely arrives
    // while it writes; a run that had already finished writing is tried again.
    bool caught = false;
    runprog::result r;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
      testkit::write_file(w.file("egrid.out"), earlier);
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, d.c_str(), IN_CREATE), 0);
      // The child takes the disposition it starts with from this process.
      struct sigaction set {}, saved {};
      set.sa_handler = c.ignored ? SIG_IGN : SIG_DFL;
      ::sigaction(c.sig, &set, &saved);
      const runprog::started run = runprog::start(LOKAN_EXE, lokan_args(d, true), d);
      ::sigaction(c.sig, &saved, nullptr);
      if (wait_for_file(watch, ".egrid.out.", run.pid, 60)) {
        ::kill(run.pid, SIGSTOP);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(run.pid), &info, WSTOPPED | WEXITED | WNOWAIT);
        caught = info.si_code == CLD_STOPPED && temporary_there(d);
        if (caught) ::kill(run.pid, c.sig);
        ::kill(run.pid, SIGCONT);
      }
      r = runprog::finish(run, 60);
      ::close(watch);
    }
    ASSERT_TRUE(caught) << "no run was caught writing its temporary file; status " << r.status << "\n" << r.err;
    EXPECT_EQ(hidden_entries(d), std::vector<std::string>{});
    if (c.ignored) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(testkit::read_file(w.file("egrid.out")), earlier);
    } else {
      EXPECT_EQ(r.status, 128 + c.sig) << r.err;
      EXPECT_EQ(testkit::read_file(w.file("egrid.out")), earlier);
    }
  }
}

// In a shared folder (sticky bit), an analysis file of the super-user's that
// is open to everyone's writing is written by another user's run in place: it
// keeps its owner and mode, and holds the analysis.
TEST(Outputs, AnotherUsersFileInAStickyFolderIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to run lokan as another user";
  const std::string expected = small_analysis();
  testkit::tmpdir w;
  const std::string d = w.path().string();
  ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
  const std::vector<std::string> args = lokan_args(d, false);
  testkit::write_file(w.file("egrid.out"), "the analysis of an earlier run\n");
  ASSERT_EQ(::chmod(w.file("egrid.out").c_str(), 0666), 0);
  const runprog::result r = runprog::run(LOKAN_EXE, args, d, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testkit::read_file(w.file("egrid.out")) == expected) << "the analysis differs";
  struct stat st {};
  ASSERT_EQ(::stat(w.file("egrid.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(hidden_entries(d), std::vector<std::string>{});
}

// lokan writes its analysis down a FIFO to a reader that takes it to the end.
TEST(Outputs, AnalysisDownAPipe) {
  const std::string expected = small_analysis();
  testkit::tmpdir w;
  const std::string d = w.path().string();
  const std::string fifo = w.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  const runprog::result r = runprog::finish(runprog::start(LOKAN_EXE, lokan_args(d, false, {"-a", "pipe"}), d), 60);
  // A reader still waiting for a writer (the run never opened the pipe) is let go.
  const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (unblock >= 0) ::close(unblock);
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(got == expected) << "read " << got.size() << " bytes, expected " << expected.size();
}

// The diagnostics file cut short by a file size limit ends the run with a
// write error naming it, also when only its last lines no longer fit, and
// leaves the earlier run's file as it was.
TEST(Outputs, DiagnosticsBeyondTheFileSizeLimit) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  // Wide patches over a whole row (in place of the two-point box) reach the
  // observations: the diagnostics file outgrows lokan's listing, and ends in
  // a short summary.  The analysis goes nowhere, so that no other file meets
  // the limit first.
  const std::vector<std::string> args = lokan_args(d, false, {"-x", "10", "-y", "5", "-a", "/dev/null"});
  testkit::write_file(w.file("box.nml"), "&nlvars idxgrid = 1, 192, 0, 0, 1, 1 /\n");
  runprog::result r = runprog::run(LOKAN_EXE, args, d);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string earlier = testkit::read_file(w.file("diag"));
  const auto size = static_cast<long>(earlier.size());
  ASSERT_GT(size, static_cast<long>(r.out.size()));
  r = runprog::run(LOKAN_EXE, args, d, false, size - 1);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, std::string(LOKAN_EXE) + ": diag: write error: File too large\n");
  // The earlier run's file is left as it was, and nothing else.
  EXPECT_EQ(testkit::read_file(w.file("diag")), earlier);
  for (const auto& e : std::filesystem::directory_iterator(d)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

namespace {

// The text quoted for the shell.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string command(const std::string& exe, const std::vector<std::string>& args) {
  std::string c = quoted(exe);
  for (const std::string& a : args) c += " " + quoted(a);
  return c;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace

// An output named through the process's own descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, a link to one of them) is written through that
// descriptor: down a pipe, into the file it has open (which stays the same
// file), and after what it holds when it was opened to append.
TEST(Outputs, NamesOfTheProcessDescriptors) {
  const std::string analysis = small_analysis();
  testkit::tmpdir w;
  const std::string d = w.path().string();
  fixture::write_clip_observations(w.file("clip.in"), 5);
  ASSERT_EQ(runprog::run(OBSCLIP_EXE, {"clip.in", "clip.ref"}, d).status, 0);
  const std::string clip = testkit::read_file(w.file("clip.ref"));
  const std::string lokan = command(LOKAN_EXE, lokan_args(d, false)) + " -d diag.out";
  const std::string obsclip = command(OBSCLIP_EXE, {"clip.in"});
  std::filesystem::create_symlink("/dev/stdout", w.file("out.link"));
  struct descriptor_case {
    const char* what;
    std::string script;   // run by the shell in the folder
    std::string before;   // what "got" holds before ("": no such file)
    std::string expected;  // what it holds after
  } cases[] = {
      {"obsclip to /dev/stdout down a pipe", obsclip + " /dev/stdout | cat > got", "", clip},
      {"lokan's analysis to /dev/fd/3 down a pipe", lokan + " -a /dev/fd/3 3>&1 >/dev/null | cat > got", "",
       analysis},
      {"lokan's analysis to /proc/self/fd/3, a file", lokan + " -a /proc/self/fd/3 3>got >/dev/null", "earlier",
       analysis},
      {"lokan's analysis to /dev/fd/3, a file opened to append", lokan + " -a /dev/fd/3 3>>got >/dev/null",
       "earlier", "earlier" + analysis},
      {"obsclip through a link to /dev/stdout, a file opened to append", obsclip + " out.link >> got", "earlier",
       "earlier" + clip},
  };
  for (const descriptor_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(w.file("got"));
    if (!c.before.empty()) testkit::write_file(w.file("got"), c.before);
    const ino_t inode = c.before.empty() ? 0 : inode_of(w.file("got"));
    const runprog::result r = runprog::run("/bin/sh", {"-c", "set -e; " + c.script}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testkit::read_file(w.file("got")) == c.expected) << "got differs";
    if (!c.before.empty()) {
      EXPECT_EQ(inode_of(w.file("got")), inode) << "got was replaced";
    }
    EXPECT_EQ(hidden_entries(d), std::vector<std::string>{});
  }
  EXPECT_TRUE(std::filesystem::is_symlink(w.file("out.link")));
}

// An output that is written in place (another user's file) is first written
// whole beside it: a run that fails on the way (here at a file size limit)
// leaves the earlier file as it was, for lokan's analysis and sigbuild's
// sigma file alike.
TEST(Outputs, AnotherUsersFileIsLeftWholeByARunThatFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to run the programs as another user";
  struct failing_case {
    const char* what;
    std::string exe;
    std::vector<std::string> args;
    const char* output;
  };
  testkit::tmpdir w;
  const std::string d = w.path().string();
  ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
  const failing_case cases[] = {
      {"lokan's analysis", LOKAN_EXE, lokan_args(d, false), "egrid.out"},
      {"sigbuild's sigma file", SIGBUILD_EXE,
       {"-f", cycle(true).sigma, "-n", std::to_string(LARGE_MEMBERS), cycle(true).background}, "sigma.out1"},
  };
  const std::string earlier = "the output of an earlier run\n";
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::write_file(w.file(c.output), earlier);
    ASSERT_EQ(::chmod(w.file(c.output).c_str(), 0666), 0);
    const runprog::result r = runprog::run(c.exe, c.args, d, true, 1000000);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(runprog::lines(r.err).back(), c.exe + ": " + c.output + ": write error: File too large");
    EXPECT_EQ(testkit::read_file(w.file(c.output)), earlier);
    EXPECT_EQ(hidden_entries(d), std::vector<std::string>{});
  }
}

// A signal that arrives while a complete output is being copied into its
// target (a file with a second hard link, or one mounted over the output's
// name so that renaming is refused) waits until the copy is done: the target
// then holds the whole new output, and the run ends as the signal does.
TEST(Outputs, SignalWhileCopyingInPlaceWaitsForTheCopy) {
  testkit::tmpdir ref;
  ASSERT_EQ(runprog::run(LOKAN_EXE, lokan_args(ref.path().string(), true), ref.path().string()).status, 0);
  const std::string analysis = testkit::read_file(ref.file("egrid.out"));
  const std::string earlier = "the analysis of an earlier run\n";
  struct copy_case {
    const char* what;
    // Makes egrid.out in dir so that it is copied into, and gives the file
    // that receives the copy ("": not possible here).
    std::function<std::string(const std::string& dir)> make;
  } cases[] = {
      {"a file with a second link",
       [&](const std::string& d) {
         testkit::write_file(d + "/egrid.out", earlier);
         EXPECT_EQ(::link((d + "/egrid.out").c_str(), (d + "/other").c_str()), 0);
         return d + "/other";
       }},
      {"a file mounted over the name",
       [&](const std::string& d) {
         testkit::write_file(d + "/egrid.out", "");
         testkit::write_file(d + "/mounted", earlier);
         const int rc = std::system(("mount --bind " + quoted(d + "/mounted") + " " + quoted(d + "/egrid.out") +
                                     " 2>/dev/null")
                                        .c_str());
         return rc == 0 ? d + "/mounted" : std::string();
       }},
  };
  for (const copy_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A signal counts only when the run is caught with the copy begun and
    // not finished; a run caught before or after is tried again.  The run
    // gets the least share of a busy machine, so that the test is quick to
    // catch it.
    bool caught = false;
    runprog::result r;
    std::string receiver;
    testkit::tmpdir w;
    const std::string d = w.path().string();
    for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
      if (attempt > 0) {
        std::system(("umount " + quoted(d + "/egrid.out") + " 2>/dev/null").c_str());
        for (const char* f : {"egrid.out", "other", "mounted"}) std::filesystem::remove(d + "/" + f);
      }
      receiver = c.make(d);
      if (receiver.empty()) break;
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, receiver.c_str(), IN_MODIFY), 0);
      const runprog::started run = runprog::start(LOKAN_EXE, lokan_args(d, true), d);
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(run.pid), 19);
      // Each change of the receiver stops the run for a look: the first may
      // come before the copy writes anything (room being made for it).
      while (!caught && wait_for_file(watch, "", run.pid, 60)) {
        const bool stopped = stop(run.pid);
        const std::string now = testkit::read_file(receiver);
        caught = stopped && now != earlier && now != analysis;
        if (caught) ::kill(run.pid, SIGTERM);
        ::kill(run.pid, SIGCONT);
        if (!stopped || now == analysis) break;
      }
      r = runprog::finish(run, 60);
      ::close(watch);
    }
    const std::string got = receiver.empty() ? "" : testkit::read_file(receiver);
    std::system(("umount " + quoted(d + "/egrid.out") + " 2>/dev/null").c_str());
    if (receiver.empty()) {
      std::printf("skipped (not possible here): %s\n", c.what);
      continue;
    }
    ASSERT_TRUE(caught) << "no run was caught copying its output; status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_TRUE(got == analysis) << "the output was left torn (" << got.size() << " of " << analysis.size()
                                 << " bytes)";
    EXPECT_EQ(hidden_entries(d), std::vector<std::string>{});
  }
}

// A run whose output goes down a pipe whose reader leaves early ends by
// SIGPIPE, as such a run does, and leaves none of the temporary files of the
// outputs it holds back: lokan's diagnostics sent down the pipe after its
// analysis and mean were written, sigbuild's mean sigma file after its
// member files.  The earlier outputs stay as they were.
TEST(Outputs, APipesReaderLeavingEndsTheRunWithoutLeavingItsTemporaryFiles) {
  testkit::tmpdir w;
  const std::string d = w.path().string();
  // Wide patches over eleven levels of the strip: diagnostics of more than
  // a pipe holds, which leave when the analysis and mean are written.
  testkit::write_file(w.file("wide.nml"), "&nlvars idxgrid = 1, 192, 0, 0, 1, 11 /\n");
  struct pipe_case {
    const char* what;
    std::string command;  // the run, its descriptor 3 the pipe
    std::vector<std::string> earlier;
  } cases[] = {
      {"lokan's diagnostics",
       command(LOKAN_EXE, lokan_args(d, false, {"-N", "wide.nml", "-x", "10", "-y", "5", "-m", "egrid.mean", "-d",
                                                "/dev/fd/3"})),
       {"egrid.out", "egrid.mean"}},
      {"sigbuild's mean sigma file",
       command(SIGBUILD_EXE, {"-f", cycle(true).sigma, "-n", std::to_string(LARGE_MEMBERS), "-m", "/dev/fd/3",
                              cycle(true).background}),
       {"sigma.out1", "sigma.out2"}},
  };
  const std::string earlier = "the output of an earlier run\n";
  for (const pipe_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : c.earlier) testkit::write_file(w.file(f), earlier);
    const runprog::result r = runprog::run(
        "/bin/sh", {"-c", "{ " + c.command + " 3>&1 >/dev/null 2>err; echo $? >status; } | head -c 10 >/dev/null"}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::read_file(w.file("status")), std::to_string(128 + SIGPIPE) + "\n")
        << testkit::read_file(w.file("err"));
    for (const std::string& f : c.earlier) EXPECT_TRUE(testkit::read_file(w.file(f)) == earlier) << f << " was changed";
    EXPECT_EQ(hidden_entries(d), std::vector<std::string>{});
  }
}
