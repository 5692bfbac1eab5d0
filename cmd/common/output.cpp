/*
 * Makes text fit for the standard streams and writes it. The caller says whether a text is bound
 * for a terminal, since the functions that build text do not know its stream; shown() acts on that
 * flag and reportLines() passes it on for the entry's texts. Terminals::now() is where such flags
 * come from, and out() and err() do the writing.
 */
#include "cmd/common/output.h"

#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "base/text.h"
#include "codec/rfc3339.h"
#include "codec/hex.h"
#include "codec/utf8.h"

namespace tve::cli {

std::string terminalSafe(std::string_view text) {
  static constexpr std::string_view shortEscapes = "abtnvfr";  // for 0x07 to 0x0d
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      if (b >= 0x07 && b <= 0x0d) {
        safe += '\\';
        // 0x0a gives index 3 and so a visible \n. Newlines and tabs inside the text are escaped
        // too, so a caller adds its own line end afterwards.
        safe += shortEscapes[b - 0x07];
      } else {
        safe += cat("\\x", codec::hexByte(b));
      }
      ++i;
      continue;
    }
    if (b < 0x80) {
      safe += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t n = codec::utf8SequenceLength(text, i);
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      safe += cat("\\u00", codec::hexByte(static_cast<unsigned char>(text[i + 1])));  // a C1 control
    } else if (n == 0 && b < 0xa0) {
      safe += cat("\\x", codec::hexByte(b));  // a lone byte that 8-bit terminals take for a C1 control
    } else {
      safe.append(text.substr(i, std::max<std::size_t>(n, 1)));
    }
    // A length of 0 still moves on by one byte; without the max, the loop would never get past a
    // malformed one.
    i += std::max<std::size_t>(n, 1);
  }
  return safe;
}

std::string shown(std::string_view text, bool terminal) {
  return terminal ? terminalSafe(text) : std::string(text);
}

std::array<std::string, 11> reportLines(bool ok, const translog::LogEntry& entry, std::string_view pkHex,
                                        std::string_view signedOver, bool terminal) {
  // The first 16 characters of the key text, which is plain hexadecimal here.
  std::string_view pkShown = pkHex.substr(0, 16);
  return {
      cat("verify: ", ok ? "OK" : "FAIL", "\n"),
      cat("  log entry id      : ", entry.id, "\n"),
      cat("  kind              : ", shown(entry.kind, terminal), "\n"),
      cat("  subject (nonce)   : ", shown(entry.subjectRef, terminal), "\n"),
      cat("  payload_hash      : ", shown(entry.payloadHash, terminal), "\n"),
      cat("  this_entry_hash   : ", shown(entry.thisEntryHash, terminal), "\n"),
      cat("  prev_entry_hash   : ", shown(entry.prevEntryHash, terminal), "\n"),
      cat("  public_key_id     : ", shown(entry.publicKeyId, terminal), "\n"),
      cat("  pubkey verified   : ", pkShown, "\u2026\n"),
      cat("  signed over       : ", signedOver, "\n"),
      cat("  created_at        : ", codec::formatRfc3339Seconds(entry.createdAt), "\n"),
  };
}

void out(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void err(std::string_view text) { writeAll(STDERR_FILENO, text); }

Terminals Terminals::now() { return {::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1}; }

}  // namespace tve::cli
