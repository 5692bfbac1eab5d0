// The programs' guarded entry: whatever leaves a program's run as an
// exception ends in one line on standard error and status 2.

#include "cmd/common/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

namespace tve::cli {
namespace {

// What guardedMain writes on standard error, and its status.
struct Ended {
  std::string err;
  int status;
};

Ended runGuarded(int (*body)(int, char**)) {
  std::FILE* capture = std::tmpfile();
  EXPECT_NE(capture, nullptr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  struct sigaction pipe{};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  char name[] = "p";
  char* argv[] = {name, nullptr};
  const int status = guardedMain(1, argv, LastWords{"p", "fault: ", "unknown"}, body);
  ::sigaction(SIGPIPE, &pipe, nullptr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string err(4096, '\0');
  std::rewind(capture);
  err.resize(std::fread(err.data(), 1, err.size(), capture));
  std::fclose(capture);
  return {err, status};
}

TEST(GuardedMain, LastWords) {
  struct Case {
    const char* name;
    int (*body)(int, char**);
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"a status", [](int, char**) { return 1; }, "", 1},
      {"memory ran out", [](int, char**) -> int { throw std::bad_alloc(); }, "p: out of memory\n", 2},
      {"a standard exception", [](int, char**) -> int { throw std::runtime_error("what it says"); },
       "p: fault: what it says\n", 2},
      {"anything else", [](int, char**) -> int { throw 7; }, "p: unknown\n", 2},
      {"a text longer than the line", [](int, char**) -> int { throw std::runtime_error(std::string(5000, 'x')); },
       "p: fault: " + std::string(1023 - 10, 'x') + "\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = runGuarded(c.body);
    EXPECT_EQ(ended.err, c.err);
    EXPECT_EQ(ended.status, c.status);
  }
}

}  // namespace
}  // namespace tve::cli
