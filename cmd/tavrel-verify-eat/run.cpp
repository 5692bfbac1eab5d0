/*
 * Verifies one evidence file against its log entry and turns the result into an exit status. The
 * file's nonce finds the entry, the entry and the file together give the signature, and the check
 * runs with the key from the command line. The order of the steps decides which problem is
 * reported, since the first one that fails ends the run with its own message and status.
 */
#include "cmd/tavrel-verify-eat/run.h"

#include "base/build_config.h"
#include "base/text.h"
#include "cmd/common/steps.h"
#include "cmd/tavrel-verify-eat/options.h"
#include "crypto/crypto.h"

namespace tve::cli {

namespace {

constexpr std::string_view usageLine = "usage: tavrel-verify-eat <eat.json> --log <url> --pubkey <hex>\n";

// Writes the stop's message and gives its status.
int stopWith(const Stop& stop, const Terminals& tty) {
  // Only text that came from the log goes through shown(), with the setting for standard error;
  // other messages are written as they are.
  err(cat(stop.kind == Error::Kind::fromLog ? shown(stop.message, tty.err) : stop.message, "\n"));
  return static_cast<int>(stop.status);
}

}  // namespace

int run(std::span<const std::string> argv) {
  // Without even a program name there is nothing to go on but our own name.
  const std::string programName = argv.empty() ? std::string("tavrel-verify-eat") : argv.front();
  // subspan(1) on an empty span is undefined, so an empty argv is passed on unchanged.
  const auto args = argv.empty() ? argv : argv.subspan(1);

  auto parsed = parseOptions(programName, args);
  if (!parsed) {
    err(parsed.error().text);
    return parsed.error().status;
  }
  const Options& opt = *parsed;
  const Terminals tty = Terminals::now();

  // Exactly one path is accepted; none or two end here, before a file is opened or a client made.
  if (opt.positional.size() != 1) {
    err(usageLine);
    return static_cast<int>(Status::stopped);
  }

  // Must come before the search, because the nonce read here is what findEntry looks for.
  const auto evidence = loadEvidence(opt.positional.front());
  if (!evidence) return stopWith(evidence.error(), tty);

  http::Client client = makeClient();
  const auto entry = findEntry(client, opt.logURL, evidence->nonce);
  if (!entry) return stopWith(entry.error(), tty);
  if (opt.verbose) {
    out(cat("found log entry #", entry->id, " kind=", shown(entry->kind, tty.out), " subject=",
            shown(entry->subjectRef, tty.out), "\n"));
  }
  if (auto r = requirePayloadHash(*entry); !r) return stopWith(r.error(), tty);

  // Without -pubkey the key id can only be looked up, which never yields a key.
  if (opt.pubkeyHex.empty()) {
    // An id from -pubkey-id takes precedence over the one the entry names.
    const std::string& keyID = !opt.pubkeyID.empty() ? opt.pubkeyID : entry->publicKeyId;
    return stopWith(keyIdStop(keyID, translog::resolvePubKey(client, opt.logURL, keyID, build::keyDistributionHost)),
                    tty);
  }
  const std::string& pkHex = opt.pubkeyHex;
  const auto pkBytes = loadKey(pkHex);
  if (!pkBytes) return stopWith(pkBytes.error(), tty);

  const auto sig = loadSignature(*entry, *evidence);
  if (!sig) return stopWith(sig.error(), tty);

  // The payload digest is a notice only, never the outcome.
  if (opt.verbose) {
    // Hashed only under -v, as nothing but the notice uses the digest.
    const std::string gotHash = crypto::sha256Hex(evidence->bytes);
    if (gotHash != entry->payloadHash) {
      out(cat("payload_hash mismatch (file: ", gotHash, ", log: ", shown(entry->payloadHash, tty.out),
              ") \u2014 will still try sig verify\n"));
    }
  }

  const Verdict verdict = check(*evidence, *pkBytes, *sig);
  for (const std::string& line : reportLines(verdict.ok(), *entry, pkHex, verdict.signedOver, tty.out)) out(line);
  return static_cast<int>(verdict.status);
}

}  // namespace tve::cli
