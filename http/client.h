#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/proxy.h"
#include "http/url.h"

namespace tve::http {

struct ClientOptions {
  // Overall limit for one request: connecting, TLS, redirects, headers and
  // the whole body. Zero means no limit.
  std::chrono::milliseconds requestLimit{0};
  // A transfer on which no byte has arrived for this long is aborted: with the
  // client's error while the response headers are incomplete, else the body
  // ends there. Zero means no stall bound.
  std::chrono::milliseconds stallLimit{0};
  // A response body (decompressed) larger than this fails the request: a
  // service cannot make the program hold more than this.
  std::size_t maxBodyBytes = std::size_t{256} << 20;
  // Where the proxy and trust-root variables are read (HTTPS_PROXY,
  // SSL_CERT_FILE, ...); the process environment when left empty.
  EnvLookup env{};
};

struct Response {
  long status = 0;
  std::string body;  // whole and, when the service sent gzip, decompressed
};

// Sees the body of a 200 answer while it arrives, so that it can be read
// alongside the transfer. Called on the thread of get(), in this order:
// begin, grew any number of times, end.
class BodyWatcher {
 public:
  // The body begins at data; its buffer holds the whole announced length
  // and does not move before end().
  virtual void begin(const char* data) = 0;
  // size bytes are there now.
  virtual void grew(std::size_t size) = 0;
  // No more bytes will be shown: the transfer is over, or the body outgrew
  // its announced length (the watcher has then not seen all of it). After
  // this returns the buffer may move.
  virtual void end() = 0;

 protected:
  ~BodyWatcher() = default;
};

// An HTTPS client that keeps one connection alive across its requests.
// Every error reads: Get "<url with the password as ***>": <cause>.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A GET for url, following redirects. A read error or a time limit passing
  // once the response headers are complete ends the body at what had arrived;
  // it is not an error.
  Result<Response> get(const Url& url);
  // The same into body (cleared first), which keeps its capacity from one
  // request to the next; gives the status. A watcher, when given, sees the
  // body of a final 200 answer that announced its length and is not gzip.
  Result<long> get(const Url& url, std::string& body, BodyWatcher* watcher = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tve::http
