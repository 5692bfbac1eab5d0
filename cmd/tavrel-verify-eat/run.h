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

// The report's eleven lines, each ending in a newline. For a terminal, the
// texts that came from the log service are shown through terminalSafe().
std::array<std::string, 11> reportLines(bool ok, const translog::logEntry& entry, std::string_view pkHex,
                                        std::string_view signedOver, bool terminal = false);

// A text from outside as a terminal may show it: control characters (C0, DEL,
// C1, and lone bytes 0x80-0x9f) escaped, so that the text cannot move the
// cursor, rewrite earlier lines or set the window title. Pipes and files get
// the bytes unchanged.
std::string terminalSafe(std::string_view text);

}  // namespace tve::cli
