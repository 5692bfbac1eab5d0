#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/body.h"
#include "http/proxy.h"
#include "http/url.h"

namespace tve::http {

struct ClientOptions {
  // Sent with every request.
  std::string userAgent;
  // A response body (decompressed) larger than this fails the request: a
  // service cannot make the program hold more than this.
  std::size_t maxBodyBytes = std::size_t{256} << 20;
  // Where the proxy and trust-root variables are read (HTTPS_PROXY,
  // SSL_CERT_FILE, ...); the process environment when left empty.
  EnvLookup env{};
  // When given, a transfer is cut (its request fails) as soon as this turns
  // true: the caller no longer wants any answer.
  const std::atomic<bool>* stop = nullptr;
};

// The bounds of one request (all its redirects). Zero switches a bound off.
struct Limits {
  // Overall: connecting, TLS, redirects, headers and the whole body.
  std::chrono::milliseconds overall{0};
  // A transfer on which no byte has arrived for this long is cut.
  std::chrono::milliseconds stall{0};
  // A transfer that received less than one byte a second on average over the
  // last `slowWindow` (headers included) is cut: a trickle cannot hold it.
  std::chrono::milliseconds slowWindow{0};
};
// A cut transfer fails with the client's error while the response headers are
// incomplete; after them the body ends there.

// An HTTPS client that keeps its connections alive across its requests.
// Every error reads: Get "<url with the password as ***>": <cause>.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a GET for url, following redirects, and returns the final answer's
  // status as soon as its headers are complete; its body then arrives in
  // body() as it is read there (reading moves the transfer on, on the
  // caller's thread: the client has none of its own). A read error or a bound passing once
  // the headers are complete ends the body at what had arrived (no error); a
  // body over the size bound ends the transfer with an error (see
  // Body::whole). The previous transfer, if still running, is read to its end
  // first, so that its connection can serve this request.
  Result<long> send(const Url& url, const Limits& limits = {});
  // The body of the last answer that send() returned.
  Body& body();
  // How many requests were sent (a request's redirects not counted apart).
  std::uint64_t requests() const;
  // The last answer send() returned: its status (0 when the request failed
  // before an answer) and its Retry-After header ("" when none), so that a
  // caller told to come back later can tell when.
  long lastStatus() const;
  std::string_view retryAfter() const;
  // Work for the time a transfer waits for the network: run on the calling
  // thread each time a transfer of this client is about to wait (none when
  // empty). The wait for an answer's first bytes is time the caller can use
  // without delaying the answer. The work must not use the client; an
  // exception that leaves it fails the request.
  void whileWaiting(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tve::http
