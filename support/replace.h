// How an output file takes the place of the file of its name.
//
// An output is written to a temporary file beside its target.  Once complete
// and on the disk it is renamed over the target (given the target's group,
// mode and extended attributes first), or, where renaming would show (another
// user's file, a second hard link, an attribute that cannot be given), copied
// into it.  A program's run holds its finished outputs until it has written
// all of them and then puts them in place together, flushing each folder
// once.  A run that fails, or is ended by a signal whose default action ends
// the process, removes its temporary files, so that the files of an earlier
// run are left as they were and no new file is left behind; a signal that
// arrives, on any thread, while outputs are being put in place waits until
// they are.
//
// Outputs that cannot wait are written directly as they are made: a FIFO, a
// device, a descriptor of the process itself (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N and links to them), and a file in a folder where this user
// may not make a temporary file.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace da::replace {

// The file a name leads to: symbolic links followed by hand (up to 40 hops),
// each link's text taken relative to the link's folder, so that a link to a
// file still to be made names the file that writing through it makes.  A link
// of the process file system (/proc/self/fd/N, where /dev/stdout and /dev/fd/N
// lead) is not followed: its text ("pipe:[N]") names no file.
std::string follow_links(std::string name);

// Why the output could not be written (an errno value), or 0 when it can,
// judged without creating, opening or changing anything: an existing file
// must allow writing (a folder cannot be written), a missing one needs a
// folder that exists and may be written and searched (through any links), and
// a descriptor of the process must be open for writing.
int unwritable_because(const std::string& name);

// What a look at an output before the run found.
enum class output_probe {
  writable,
  not_writable,  // it exists and refuses writing
  cannot_open,   // it cannot be created, or is a folder
};
output_probe probe_output(const std::string& name);
bool can_write(const std::string& name);

// While held (each program's run holds them from its start to its end), the
// process's finished outputs wait for put_held_outputs_in_place; otherwise an
// output is put in place as soon as it is finished.
void hold_outputs(bool hold = true);
// Puts every finished output in place: copies first (what each needs made
// sure of before any target is touched), then renames, then one flush of each
// folder.  An output that cannot be put in place ends the program (status 2)
// keeping its complete temporary file and saying where.  The outputs not yet
// put in place are then dropped while no target has changed, and the targets
// get back the room taken for their copies; after that, each is kept and
// named too, and a line names the outputs in place.  A signal that arrives
// meanwhile ends the run once the folders are flushed and that line is
// written.
void put_held_outputs_in_place();
// Writes a line naming the outputs the run has put in place, if any: for a
// failure that comes after them.
void tell_outputs_written();
// Removes the temporary files of every output not put in place (a run that
// failed); files written directly stay as they are.
void drop_held_outputs();

// Seconds spent so far waiting for outputs and their folders to reach the
// disk (fsync), for the benchmarks.
double sync_seconds();

// One output file, open for writing from construction.  A name that cannot be
// written ends the program with "<name>: cannot create file: <reason>", and
// one beside which no temporary file can be made for another reason than
// permission with "<name>: cannot create a temporary file beside it: <reason>".
class output {
 public:
  explicit output(std::string name);
  // An output destroyed before finish() (the program ending on an error)
  // removes its temporary file.
  ~output();
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  std::FILE* stream() const { return f_; }
  // Whether the stream can be positioned: false for a pipe, a FIFO or a
  // descriptor open for appending.
  bool can_seek() const { return can_seek_; }
  const std::string& name() const { return name_; }

  // Writes n bytes at the stream's position; a failed write ends the program
  // naming the output.  What a temporary file has taken is sent on to the
  // disk every few megabytes while the run goes on, so that little is left to
  // wait for when the outputs are put in place.
  void write(const void* p, std::size_t n);

  // Flushes and closes the output; a write error ends the program (the target
  // keeps its earlier content unless the output is written directly).  The
  // output then waits to be put in place with the run's others, or is put in
  // place at once when the process holds no outputs.
  void finish();
  // Removes the temporary file and ends the program with "<name>: <what>".
  [[noreturn]] void fail(std::string_view what);

 private:
  enum class way { renamed, copied, direct };
  int open_temporary(bool exists, const struct ::stat& st);
  void open_directly(bool exists);
  bool open_stream(int fd);
  void discard();

  std::string name_;    // as given, for messages
  std::string target_;  // the file it takes the place of
  std::string temp_;    // the temporary file; empty when written directly
  int slot_ = -1;       // its entry among the files a signal removes
  way way_ = way::direct;
  std::unique_ptr<char[]> buf_;  // the stream's buffer, which outlives it
  std::FILE* f_ = nullptr;
  bool can_seek_ = false;
  std::size_t unsent_ = 0;  // bytes written since the last were sent on
};

}  // namespace da::replace
