/*
 * Copies the raw argument array into strings and passes them to run, all inside guardedMain, which
 * receives the resulting status.
 */
#include <string>
#include <vector>

#include "cmd/common/entry.h"
#include "cmd/tavrel-verify-eat/run.h"

int main(int argc, char** argv) {
  constexpr tve::cli::LastWords words{"tavrel-verify-eat", "internal error: ", "internal error"};
  return tve::cli::guardedMain(argc, argv, words, [](int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return tve::cli::run(args);
  });
}
