#pragma once
// One sweep from the terminal: build the rows (a range, a hosts list or the cache file's host
// list, or one shard of them), probe them all through one probe run, and print every row in row
// order (as text, CSV or JSON Lines) followed by the status line. Results arrive in completion
// order, so each row's result waits in compact arrays until the run is complete: 4 bytes a row
// for text (64 MiB for a /8), 14 more for CSV and JSON. JSON without order keeps nothing.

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

// Runs the sweep; rows and the status line go to `out`, messages to `err`, and while it runs the
// status line is redrawn in place on `err` when that is a terminal.
int RunSweep(const SweepOptions& options, std::FILE* out, std::FILE* err);

// The whole program: arguments after the program name to exit status.
int SweepMain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

} // namespace sweep
