/*
 * Runs a program's body so that an escaping exception becomes one line on standard error and a
 * fixed status, and counts the processors open to the process. The two jobs share no state.
 */
#include "cmd/common/entry.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <thread>

#include "base/io.h"

namespace tve::cli {
namespace {

// The line is put together without allocating: memory may be what ran out. A
// text longer than the line's room is cut short.
void lastLine(std::initializer_list<std::string_view> pieces) noexcept {
  char line[1024];
  std::size_t n = 0;
  for (const std::string_view piece : pieces) {
    // One byte stays reserved for the newline, so n never passes 1023 and the subtraction cannot
    // wrap: at n = 1020 a 10-byte piece gives 3.
    const std::size_t k = std::min(piece.size(), sizeof line - 1 - n);
    std::memcpy(line + n, piece.data(), k);
    n += k;
  }
  line[n++] = '\n';
  writeAll(STDERR_FILENO, std::string_view(line, n));
}

}  // namespace

int guardedMain(int argc, char** argv, const LastWords& words, int (*body)(int argc, char** argv)) noexcept {
  std::signal(SIGPIPE, SIG_DFL);
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    // This handler must precede the one for std::exception, its base class, which would otherwise
    // take this case.
    lastLine({words.program, ": out of memory"});
  } catch (const std::exception& e) {
    lastLine({words.program, ": ", words.failurePrefix, e.what()});
  } catch (...) {
    lastLine({words.program, ": ", words.unknown});
  }
  return lastWordsStatus;
}

unsigned processorsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may give 0 when the count is unknown, hence the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tve::cli
