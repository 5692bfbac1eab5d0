#pragma once
// What the drivers write: the report's lines, texts from outside made safe
// for a terminal, and whole writes to the standard streams.

#include <array>
#include <string>
#include <string_view>

#include "translog/translog.h"

namespace tve::cli {

// The report's eleven lines, each ending in a newline. For a terminal, the
// texts that came from the log service are shown through terminalSafe().
std::array<std::string, 11> reportLines(bool ok, const translog::LogEntry& entry, std::string_view pkHex,
                                        std::string_view signedOver, bool terminal = false);

// A text from outside as a terminal may show it: control characters (C0, DEL,
// C1, and lone bytes 0x80-0x9f) escaped, so that the text cannot move the
// cursor, rewrite earlier lines or set the window title. Pipes and files get
// the bytes unchanged.
std::string terminalSafe(std::string_view text);

// The text through terminalSafe() when it goes to a terminal, else unchanged.
std::string shown(std::string_view text, bool terminal);

// Each message or report line is written whole with one write; failures are
// ignored, and a closed pipe raises SIGPIPE, which ends the process.
void out(std::string_view text);
void err(std::string_view text);

// Whether each stream is a terminal.
struct Terminals {
  bool out;
  bool err;
  static Terminals now();
};

}  // namespace tve::cli
