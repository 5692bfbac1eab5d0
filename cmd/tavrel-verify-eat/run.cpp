#include "cmd/tavrel-verify-eat/run.h"

#include <unistd.h>

#include "base/io.h"
#include "base/text.h"
#include "canonical/canonical.h"
#include "cmd/tavrel-verify-eat/options.h"
#include "codec/base64.h"
#include "codec/hex.h"
#include "codec/rfc3339.h"
#include "crypto/crypto.h"
#include "json/record.h"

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

void printResult(bool ok, const translog::logEntry& entry, std::string_view pkHex, std::string_view signedOver) {
  for (const std::string& line : reportLines(ok, entry, pkHex, signedOver)) out(line);
}

}  // namespace

std::array<std::string, 11> reportLines(bool ok, const translog::logEntry& entry, std::string_view pkHex,
                                        std::string_view signedOver) {
  // The first 16 characters of the key text, which is plain hexadecimal here.
  std::string_view pkShown = pkHex.substr(0, 16);
  return {
      cat("verify: ", ok ? "OK" : "FAIL", "\n"),
      cat("  log entry id      : ", entry.ID, "\n"),
      cat("  kind              : ", entry.Kind, "\n"),
      cat("  subject (nonce)   : ", entry.SubjectRef, "\n"),
      cat("  payload_hash      : ", entry.PayloadHash, "\n"),
      cat("  this_entry_hash   : ", entry.ThisEntryHash, "\n"),
      cat("  prev_entry_hash   : ", entry.PrevEntryHash, "\n"),
      cat("  public_key_id     : ", entry.PublicKeyID, "\n"),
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
  auto found = translog::findEntry(opt.logURL, eat.Nonce);
  if (!found) {
    err(cat("lookup transparency log: ", found.error().text, "\n"));
    return 2;
  }
  const translog::logEntry& entry = *found;

  // 7. Verbose notice.
  if (opt.verbose) out(cat("found log entry #", entry.ID, " kind=", entry.Kind, " subject=", entry.SubjectRef, "\n"));

  // 8. Payload hash present.
  if (entry.PayloadHash.empty()) {
    err("log entry has no payload_hash\n");
    return 1;
  }

  // 9. Key text. Without -pubkey the key id can only be looked up, which
  // never yields a key.
  if (opt.pubkeyHex.empty()) {
    const std::string& keyID = !opt.pubkeyID.empty() ? opt.pubkeyID : entry.PublicKeyID;
    err(cat("resolve pubkey ", keyID, ": ", translog::resolvePubKey(opt.logURL, keyID).text, "\n"));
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
    out(cat("payload_hash mismatch (file: ", gotHash, ", log: ", entry.PayloadHash, ") \u2014 will still try sig verify\n"));
  }

  // 14. Raw check.
  if (crypto::verifyEd25519(*pkBytes, *eatBytes, *sig)) {
    printResult(true, entry, pkHex, "raw bytes");
    return 0;
  }

  // 15. Canonical check: the document without its top-level "signature"
  // member, in canonical form.
  if (canonical::verifyCanonical(*eatBytes, *pkBytes, *sig)) {
    printResult(true, entry, pkHex, "canonical-minus-sig");
    return 0;
  }
  printResult(false, entry, pkHex, "raw bytes");
  return 1;
}

}  // namespace tve::cli
