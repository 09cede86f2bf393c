// obsprint: lists an observation file on standard output, its header and one
// line per record.
#pragma once

#include <string>

namespace da::obsprint {

// Options: -a for the global header form (strip_header 0), else the strip
// form (1).  file is the first argument after the options.
void parseline(int& strip_header, std::string& file);
// The usage line on the error output; the caller goes on.
void usage();
// The whole program; returns its exit status.
int run();

}  // namespace da::obsprint
