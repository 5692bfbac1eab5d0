#pragma once
// The entry of every program of the project: what stands between main() and
// the program's own run, so that no exception ends a process with an abort,
// and what a program asks of the machine it starts on.

#include <string_view>

namespace tve::cli {

// A program's last line on standard error when an exception reaches its
// entry: "PROGRAM: out of memory" for memory that ran out, "PROGRAM:
// FAILURE-PREFIX WHAT" for any other standard exception, "PROGRAM: UNKNOWN"
// for anything else.
struct LastWords {
  std::string_view program;
  std::string_view failurePrefix;
  std::string_view unknown;
};

// The status with which last words end the process.
inline constexpr int lastWordsStatus = 2;

// Runs body(argc, argv) and gives its status. SIGPIPE is restored to its
// default first, so that a closed pipe on standard output or error ends the
// process even when the parent left it ignored. The stages give their
// failures back as values; what still arrives here as an exception is memory
// running out (an allocation anywhere, out of an address-space limit) or a
// fault of the program: one line (see LastWords) and status 2.
int guardedMain(int argc, char** argv, const LastWords& words, int (*body)(int argc, char** argv)) noexcept;

// The processors the process may run on: its CPU affinity, so that taskset
// and cpusets limit it (the machine's count when that cannot be read), at
// least one.
unsigned processorsAvailable();

}  // namespace tve::cli
