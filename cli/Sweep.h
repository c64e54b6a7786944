#pragma once
// One sweep from the terminal: build the rows (the targets and a hosts list, or the cache file's
// host list, or one shard of them; SweepRows), probe them through the engine's probe runs (one
// per block or range, one for the host rows, one per round of retries), and print the rows in
// row order (as text, CSV or JSON Lines; SweepOutput), each as soon as every row before it is
// done, and the status line on standard error. Results arrive in completion order, so a row's
// result waits in compact arrays until it can be printed: 4 bytes a row for text, 14 more for CSV
// and JSON; JSON without order prints each row as it arrives. The arrays are asked for whole
// before anything is sent (64 MiB for a /8 of text), but only the rows still waiting to be
// printed are resident, about as many as the requests out.

#include "SweepOptions.h"

#include <cstdio>
#include <string>
#include <vector>

namespace sweep {

enum ExitStatus : int {
    kAllAnswered = 0,
    kSomeFailed = 1,
    kBadArguments = 2,
    kIcmpNotPermitted = 3,
    kWriteFailed = 4, // standard output or the map could not be written (a full disk, ...)
    kOutOfMemory = 5,
};

// Runs the sweep; rows go to `out`, messages and the status line to `err` (where the status line
// is redrawn in place while it runs, when that is a terminal). SIGINT and SIGTERM stop it: the
// rows done by then are printed and the status is 128 + the signal.
int RunSweep(const SweepOptions& options, std::FILE* out, std::FILE* err);

// The whole program: arguments after the program name to exit status.
int SweepMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace sweep
