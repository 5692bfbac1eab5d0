#pragma once
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "translog/translog.h"

namespace tve::cli {

// The whole run: options, the stages in order, the report. Returns the exit
// status; every message and report line has been written when it returns.
int run(std::span<const std::string> argv);

// The report's eleven lines, each ending in a newline.
std::array<std::string, 11> reportLines(bool ok, const translog::logEntry& entry, std::string_view pkHex,
                                        std::string_view signedOver);

}  // namespace tve::cli
