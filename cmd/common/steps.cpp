/*
 * Turns evidence, a log entry and key text into a verdict, one step at a time. A step that fails
 * wraps the cause in a Stop with a prefix naming the stage, and the caller passes on the value of
 * one step to the next: evidence gives the nonce for findEntry(), and the entry and the evidence
 * together give the signature for check(). Nothing is printed here and no state is kept between
 * steps.
 */
#include "cmd/common/steps.h"

#include "base/build_config.h"
#include "base/io.h"
#include "base/text.h"
#include "canonical/canonical.h"
#include "cmd/common/evidence.h"
#include "codec/base64.h"
#include "codec/hex.h"
#include "crypto/crypto.h"

namespace tve::cli {
namespace {

std::unexpected<Stop> stop(Status status, std::string message) {
  return std::unexpected(Stop{status, std::move(message)});
}

}  // namespace

namespace {
// The flag is passed on by pointer, so it has to outlive the client.
http::ClientOptions clientOptions(const std::atomic<bool>* stop) {
  return http::ClientOptions{.userAgent = std::string(build::userAgent), .stop = stop};
}
}  // namespace

http::Client makeClient(const std::atomic<bool>* stop) { return http::Client(clientOptions(stop)); }

std::unique_ptr<http::Client> newClient(const std::atomic<bool>* stop) {
  return std::make_unique<http::Client>(clientOptions(stop));
}

Step<std::string> readEvidence(const std::string& path, const ReadRoom& room) {
  auto bytes = readWholeFile(path, kMaxFileBytes, room);
  if (!bytes) return stop(Status::stopped, cat("read EAT: ", bytes.error().text));
  return std::move(*bytes);
}

Step<Evidence> decodeEvidence(std::string bytes) {
  auto eat = readEatDocument(bytes);
  if (!eat) return stop(Status::stopped, cat("parse EAT: ", eat.error().text));
  if (eat->nonce.empty()) return stop(Status::stopped, "EAT has no nonce");
  // The record holds strings of its own, so the bytes can be moved only now that it has been read.
  // An empty signature is let through here; loadSignature() decides whether one is needed.
  return Evidence{std::move(bytes), std::move(eat->nonce), std::move(eat->signature)};
}

Step<Evidence> loadEvidence(const std::string& path, const ReadRoom& room) {
  auto bytes = readEvidence(path, room);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decodeEvidence(std::move(*bytes));
}

Stop lookupStop(const Error& error) {
  return Stop{Status::stopped, cat("lookup transparency log: ", error.text), Error::Kind::fromLog};
}

// The same words as the lookup's own when it reaches the end of the log.

Step<translog::LogEntry> findEntry(http::Client& client, std::string_view logURL, std::string_view nonce) {
  // The qualifier is needed: this function has the same name.
  auto found = translog::findEntry(client, logURL, nonce);
  if (!found) return std::unexpected(lookupStop(found.error()));
  return std::move(*found);
}

Step<void> requirePayloadHash(const translog::LogEntry& entry) {
  // An entry without the hash counts as not verified, status 1, and not as a stopped run, status
  // 2.
  if (entry.payloadHash.empty()) return stop(Status::notVerified, "log entry has no payload_hash");
  return {};
}

Stop keyIdStop(std::string_view keyID, const Error& error) {
  return Stop{Status::stopped, cat("resolve pubkey ", keyID, ": ", error.text), Error::Kind::fromLog};
}

Step<std::string> loadKey(std::string_view pkHex) {
  auto pkBytes = codec::decodeHex(pkHex);
  // 64 hexadecimal digits make the 32 bytes. 62 digits decode without error to 31, so there is no
  // cause to quote and the message shows <nil>.
  if (!pkBytes || pkBytes->size() != 32) {
    return stop(Status::stopped,
                cat("invalid pubkey: ", pkBytes ? std::string("<nil>") : pkBytes.error().text, " (need 32-byte hex)"));
  }
  return std::move(*pkBytes);
}

Step<std::string> loadSignature(const translog::LogEntry& entry, const Evidence& evidence) {
  // The entry's signature wins whenever it is not empty. If it then fails to decode or to verify,
  // the evidence's own is not tried.
  const std::string& sigB64 = !entry.signature.empty() ? entry.signature : evidence.signature;
  if (sigB64.empty()) return stop(Status::notVerified, "no signature available in entry or EAT");
  auto sig = codec::decodeBase64(sigB64);
  if (!sig) return stop(Status::stopped, cat("decode signature: ", sig.error().text));
  return std::move(*sig);
}

Verdict check(const Evidence& evidence, std::string_view pkBytes, std::string_view sig) {
  // The raw bytes go first, so the canonical form is built only when they fail. The label of a
  // failed check is "raw bytes" even if both were tried.
  if (crypto::verifyEd25519(pkBytes, evidence.bytes, sig)) return {Status::success, "raw bytes"};
  // The document without its top-level "signature" member, in canonical
  // form; no signature of another length verifies, whatever the message, so
  // the form is not made for one. A document that cannot take this route (a
  // number out of range, memory short) is not verified by it.
  if (sig.size() == 64) {
    if (auto canonicalBytes = canonical::canonicalWithoutSignature(evidence.bytes);
        canonicalBytes && crypto::verifyEd25519(pkBytes, *canonicalBytes, sig)) {
      return {Status::success, "canonical-minus-sig"};
    }
  }
  return {Status::notVerified, "raw bytes"};
}

std::string_view verdictLine(const Verdict& verdict) { return verdict.ok() ? "verify: OK" : "verify: FAIL"; }

}  // namespace tve::cli
