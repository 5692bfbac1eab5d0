#include "cmd/tavrel-verify-eat/run.h"

#include <unistd.h>

#include "base/build_config.h"
#include "base/io.h"
#include "base/text.h"
#include "canonical/canonical.h"
#include "cmd/tavrel-verify-eat/options.h"
#include "codec/base64.h"
#include "codec/hex.h"
#include "codec/rfc3339.h"
#include "crypto/crypto.h"
#include "json/record.h"
#include "json/scanner.h"

namespace tve::cli {

namespace {

// The evidence record: only the nonce and the signature are read.
struct eatDocument {
  std::string Nonce;
  std::string Signature;
};

constexpr std::array eatFields{
    json::textField<&eatDocument::Nonce>("nonce", "Nonce"),
    json::textField<&eatDocument::Signature>("signature", "Signature"),
};
constexpr json::RecordType eatType{"eatDocument", eatFields};

constexpr std::string_view usageLine = "usage: tavrel-verify-eat <eat.json> --log <url> --pubkey <hex>\n";

// Each message or report line is written whole with one write; failures are
// ignored, and a closed pipe raises SIGPIPE, which ends the process.
void out(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void err(std::string_view text) { writeAll(STDERR_FILENO, text); }

// Whether each stream is a terminal, where texts from the log service are
// shown with their control characters escaped.
struct Terminals {
  bool out = ::isatty(STDOUT_FILENO) == 1;
  bool err = ::isatty(STDERR_FILENO) == 1;
};

std::string shown(std::string_view text, bool terminal) {
  return terminal ? terminalSafe(text) : std::string(text);
}

void printResult(bool ok, const translog::logEntry& entry, std::string_view pkHex, std::string_view signedOver,
                 bool terminal) {
  for (const std::string& line : reportLines(ok, entry, pkHex, signedOver, terminal)) out(line);
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  static constexpr std::string_view shortEscapes = "abtnvfr";  // for 0x07 to 0x0d
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      if (b >= 0x07 && b <= 0x0d) {
        safe += '\\';
        safe += shortEscapes[b - 0x07];
      } else {
        safe += cat("\\x", hexByte(b));
      }
      ++i;
      continue;
    }
    if (b < 0x80) {
      safe += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t n = json::utf8SequenceLength(reinterpret_cast<const unsigned char*>(text.data() + i), text.size() - i);
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      safe += cat("\\u00", hexByte(static_cast<unsigned char>(text[i + 1])));  // a C1 control
    } else if (n == 0 && b < 0xa0) {
      safe += cat("\\x", hexByte(b));  // a lone byte that 8-bit terminals take for a C1 control
    } else {
      safe.append(text.substr(i, std::max<std::size_t>(n, 1)));
    }
    i += std::max<std::size_t>(n, 1);
  }
  return safe;
}

std::array<std::string, 11> reportLines(bool ok, const translog::logEntry& entry, std::string_view pkHex,
                                        std::string_view signedOver, bool terminal) {
  // The first 16 characters of the key text, which is plain hexadecimal here.
  std::string_view pkShown = pkHex.substr(0, 16);
  return {
      cat("verify: ", ok ? "OK" : "FAIL", "\n"),
      cat("  log entry id      : ", entry.ID, "\n"),
      cat("  kind              : ", shown(entry.Kind, terminal), "\n"),
      cat("  subject (nonce)   : ", shown(entry.SubjectRef, terminal), "\n"),
      cat("  payload_hash      : ", shown(entry.PayloadHash, terminal), "\n"),
      cat("  this_entry_hash   : ", shown(entry.ThisEntryHash, terminal), "\n"),
      cat("  prev_entry_hash   : ", shown(entry.PrevEntryHash, terminal), "\n"),
      cat("  public_key_id     : ", shown(entry.PublicKeyID, terminal), "\n"),
      cat("  pubkey verified   : ", pkShown, "\u2026\n"),
      cat("  signed over       : ", signedOver, "\n"),
      cat("  created_at        : ", codec::formatRfc3339Seconds(entry.CreatedAt), "\n"),
  };
}

int run(std::span<const std::string> argv) {
  // Without even a program name there is nothing to go on but our own name.
  const std::string programName = argv.empty() ? std::string("tavrel-verify-eat") : argv.front();
  const auto args = argv.empty() ? argv : argv.subspan(1);

  // 1. Options.
  auto parsed = parseOptions(programName, args);
  if (!parsed) {
    err(parsed.error().text);
    return parsed.error().status;
  }
  const Options& opt = *parsed;
  const Terminals tty;

  // 2. Arguments.
  if (opt.positional.size() != 1) {
    err(usageLine);
    return 2;
  }
  const std::string& eatPath = opt.positional.front();

  // 3. Read.
  auto eatBytes = readWholeFile(eatPath);
  if (!eatBytes) {
    err(cat("read EAT: ", eatBytes.error().text, "\n"));
    return 2;
  }

  // 4. Decode.
  eatDocument eat;
  if (auto r = json::readRecord(*eatBytes, eatType, &eat); !r) {
    err(cat("parse EAT: ", r.error().text, "\n"));
    return 2;
  }

  // 5. Nonce.
  if (eat.Nonce.empty()) {
    err("EAT has no nonce\n");
    return 2;
  }

  // 6. Lookup.
  // One client for the run: the key listing reuses the lookup's connection.
  http::Client client(http::ClientOptions{.userAgent = build::userAgent});
  auto found = translog::findEntry(client, opt.logURL, eat.Nonce);
  if (!found) {
    err(cat("lookup transparency log: ", shown(found.error().text, tty.err), "\n"));
    return 2;
  }
  const translog::logEntry& entry = *found;

  // 7. Verbose notice.
  if (opt.verbose) {
    out(cat("found log entry #", entry.ID, " kind=", shown(entry.Kind, tty.out), " subject=",
            shown(entry.SubjectRef, tty.out), "\n"));
  }

  // 8. Payload hash present.
  if (entry.PayloadHash.empty()) {
    err("log entry has no payload_hash\n");
    return 1;
  }

  // 9. Key text. Without -pubkey the key id can only be looked up, which
  // never yields a key.
  if (opt.pubkeyHex.empty()) {
    const std::string& keyID = !opt.pubkeyID.empty() ? opt.pubkeyID : entry.PublicKeyID;
    const Error why = translog::resolvePubKey(client, opt.logURL, keyID, build::keyDistributionHost);
    err(cat("resolve pubkey ", shown(keyID, tty.err), ": ", shown(why.text, tty.err), "\n"));
    return 2;
  }
  const std::string& pkHex = opt.pubkeyHex;

  // 10. Key.
  auto pkBytes = codec::decodeHex(pkHex);
  if (!pkBytes || pkBytes->size() != 32) {
    err(cat("invalid pubkey: ", pkBytes ? std::string("<nil>") : pkBytes.error().text, " (need 32-byte hex)\n"));
    return 2;
  }

  // 11. Signature text: the entry's, else the evidence's.
  const std::string& sigB64 = !entry.Signature.empty() ? entry.Signature : eat.Signature;
  if (sigB64.empty()) {
    err("no signature available in entry or EAT\n");
    return 1;
  }

  // 12. Signature.
  auto sig = codec::decodeBase64(sigB64);
  if (!sig) {
    err(cat("decode signature: ", sig.error().text, "\n"));
    return 2;
  }

  // 13. Payload digest: a notice only, never the outcome.
  const std::string gotHash = crypto::sha256Hex(*eatBytes);
  if (gotHash != entry.PayloadHash && opt.verbose) {
    out(cat("payload_hash mismatch (file: ", gotHash, ", log: ", shown(entry.PayloadHash, tty.out),
            ") \u2014 will still try sig verify\n"));
  }

  // 14. Raw check.
  if (crypto::verifyEd25519(*pkBytes, *eatBytes, *sig)) {
    printResult(true, entry, pkHex, "raw bytes", tty.out);
    return 0;
  }

  // 15. Canonical check: the document without its top-level "signature"
  // member, in canonical form.
  if (canonical::verifyCanonical(*eatBytes, *pkBytes, *sig)) {
    printResult(true, entry, pkHex, "canonical-minus-sig", tty.out);
    return 0;
  }
  printResult(false, entry, pkHex, "raw bytes", tty.out);
  return 1;
}

}  // namespace tve::cli
