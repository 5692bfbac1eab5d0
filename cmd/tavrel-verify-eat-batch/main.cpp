#include <csignal>
#include <string>
#include <vector>

#include "cmd/tavrel-verify-eat-batch/batch.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output or error ends the process, even when the
  // parent left the signal ignored.
  std::signal(SIGPIPE, SIG_DFL);
  std::vector<std::string> args(argv, argv + argc);
  return tve::cli::batch::run(args);
}
