#include <unistd.h>

#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "base/io.h"
#include "cmd/tavrel-verify-eat/run.h"

namespace {

// The last word when a stage could not go on: one line, status 2, never an
// abort with "terminate called...".
int stopped(std::string_view cause) {
  tve::writeAll(STDERR_FILENO, std::string("tavrel-verify-eat: ").append(cause).append("\n"));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output or error ends the process, even when the
  // parent left the signal ignored.
  std::signal(SIGPIPE, SIG_DFL);
  // The stages give their failures back as values; what still arrives here as
  // an exception is memory running out (an allocation anywhere, out of an
  // address-space limit), or a fault of the program.
  try {
    std::vector<std::string> args(argv, argv + argc);
    return tve::cli::run(args);
  } catch (const std::bad_alloc&) {
    return stopped("out of memory");
  } catch (const std::exception& e) {
    return stopped(std::string("internal error: ") + e.what());
  } catch (...) {
    return stopped("internal error");
  }
}
