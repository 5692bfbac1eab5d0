// The libFuzzer entry point of every fuzz target: the build makes one
// executable per target, naming it in TVE_FUZZ_TARGET, and each input is
// handed to that target's property check (fuzz/properties.h). A property that
// fails is a crash: its description goes to standard error and the process
// aborts, so that libFuzzer keeps the input.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/properties.h"

namespace {

const tve::fuzz::Target& chosenTarget() {
  static const tve::fuzz::Target* target = [] {
    for (const tve::fuzz::Target& t : tve::fuzz::targets) {
      if (t.name == TVE_FUZZ_TARGET) return &t;
    }
    std::abort();  // the build names a target that properties.h lacks
  }();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = chosenTarget().check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    const std::string line = std::string("property of ") + TVE_FUZZ_TARGET + " broken: " + problem + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
  }
  return 0;
}
