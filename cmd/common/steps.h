#pragma once
// The verification of one evidence file as a sequence of steps, shared by the
// verifier and the batch tool: load the evidence, find its log entry, load
// the key, load the signature, check. Each step returns its outcome, a value
// for the next step or a Stop with the exit status and the message; the
// drivers alone print and end the process.

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/io.h"
#include "http/client.h"
#include "translog/translog.h"

namespace tve::cli {

// The exit statuses.
enum class Status : int {
  success = 0,      // a signature verified; also a help request
  notVerified = 1,  // no signature verified, the entry has no payload hash, or there is no signature
  stopped = 2,      // the run stopped before the check: usage, evidence, lookup, key, signature decoding
};

// How a run ends before the check.
struct Stop {
  Status status;
  std::string message;  // the line for standard error, without its newline
  // That of the error it reports: fromLog when the message carries texts
  // from the log service, which a terminal shows with their control
  // characters escaped.
  Error::Kind kind = Error::Kind::other;
};

template <class T>
using Step = std::expected<T, Stop>;

// The evidence file as read: its bytes, never altered, and the two members
// the record reads.
struct Evidence {
  std::string bytes;
  std::string nonce;
  std::string signature;
};

// The client for the run, shared by the lookup and the key listing (one
// connection); each request sets its own limits. stop, when given, cuts a
// request in flight once it turns true.
http::Client makeClient(const std::atomic<bool>* stop = nullptr);
// One more client made as makeClient makes it (a sync's fetchers).
std::unique_ptr<http::Client> newClient(const std::atomic<bool>* stop);

// Reads the file at path whole and decodes its nonce and signature; the
// nonce must not be empty. The same as readEvidence, then decodeEvidence.
// room, when given, is asked before the reading holds more bytes.
Step<Evidence> loadEvidence(const std::string& path, const ReadRoom& room = {});
Step<std::string> readEvidence(const std::string& path, const ReadRoom& room = {});
Step<Evidence> decodeEvidence(std::string bytes);

// The first log entry whose subject reference is the nonce.
Step<translog::LogEntry> findEntry(http::Client& client, std::string_view logURL, std::string_view nonce);
// The stop for a failed lookup (also for the batch, whose paging is its own).
// Its message holds what the lookup met: of kind fromLog.
Stop lookupStop(const Error& error);

// The entry must record the evidence's digest.
Step<void> requirePayloadHash(const translog::LogEntry& entry);

// Without key text there is only the key id to resolve, which never yields a
// key; this is the stop that its error gives, of kind fromLog as the
// lookup's.
Stop keyIdStop(std::string_view keyID, const Error& error);

// The key text decoded: 32 bytes.
Step<std::string> loadKey(std::string_view pkHex);

// The entry's signature, else the evidence's, decoded from Base64.
Step<std::string> loadSignature(const translog::LogEntry& entry, const Evidence& evidence);

// The verdict: over the raw bytes, else over the canonical form.
struct Verdict {
  Status status;                // success or notVerified
  std::string_view signedOver;  // the report's label
  bool ok() const { return status == Status::success; }
};
Verdict check(const Evidence& evidence, std::string_view pkBytes, std::string_view sig);

// The report's first line for a verdict, without its newline.
std::string_view verdictLine(const Verdict& verdict);

}  // namespace tve::cli
