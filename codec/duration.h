#pragma once
// Durations as operators write them for Go programs: "60s", "1m30s", "500ms",
// "1.5h"; units ns, us (µs, μs), ms, s, m, h; a sign before; "0" alone.

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace tve::codec {

// Error: invalid duration "TEXT" (or "...: out of range").
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace tve::codec
