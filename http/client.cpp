#include "http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "codec/quote.h"
#include "http/certs.h"

namespace tve::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRequests = 10;  // the first request and nine redirects
constexpr long kConnectLimitMs = 30000;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);

void initLibcurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

std::string clientError(const Url& url, std::string_view cause) {
  return "Get " + codec::quote(url.redacted()) + ": " + std::string(cause);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a transfer was aborted from a callback.
enum class Abort { None, TlsHandshake, Stall, Slow, BodyTooLarge, OutOfMemory, Cancelled };

constexpr std::string_view kOutOfMemory = "out of memory";

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)), body(options.maxBodyBytes) {}

  ClientOptions options;
  EnvLookup env;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  // Read on the first TLS connection (a plain-http run never needs them) and
  // put into the store of each new connection, the proxy's included.
  std::string defaultCaFile, defaultCaDir;
  std::optional<RootCertificates> roots;
  char errorText[CURL_ERROR_SIZE] = {};
  std::uint64_t requests = 0;  // send() calls, for the caller's accounts
  Body body;

  // The transfer thread and its hand-over with send().
  std::thread worker;
  bool noThread = false;  // no thread could be started: send() transfers itself
  std::mutex mutex;
  std::condition_variable changed;
  bool queued = false, running = false, quit = false;  // under mutex
  Url jobUrl;                                           // under mutex
  Limits jobLimits;                                     // under mutex
  Clock::time_point jobStart;                           // under mutex
  bool startKnown = false;                              // under mutex
  Result<long> started;                                 // under mutex
  std::atomic<bool> cancel{false};                      // the client goes away

  // Whether the transfer is to end now: the client goes away, or its owner
  // asked it to stop.
  bool cancelled() const {
    return cancel || (options.stop != nullptr && options.stop->load(std::memory_order_relaxed));
  }

  // State of the request in flight (one redirect hop); the transfer thread's.
  Limits limits;
  bool announced = false;    // this transfer's start was handed to send()
  long blockStatus = 0;      // status of the header block being read
  bool headersDone = false;  // a final (status >= 200) header block has ended
  std::string location, contentEncoding;
  bool sawLocation = false, sawEncoding = false;  // the first value of each counts
  // The final answer's status and Retry-After, for lastStatus() and retryAfter().
  long answerStatus = 0;
  std::string retryAfter;
  bool sawRetryAfter = false;
  bool bodyStarted = false;
  bool inflating = false;    // the body is gzip and goes through zlib
  bool memberEnded = false;  // a gzip member ended; another may follow
  bool bodyClosed = false;   // broken gzip: the body ended at what was decoded
  z_stream zs{};
  Clock::time_point tlsStart{};  // set when a TLS handshake begins
  Clock::time_point lastByte{};
  // Bytes received (headers and raw body) and a few earlier counts, for the
  // average over the slow window.
  std::uint64_t received = 0;
  struct Sample {
    Clock::time_point at;
    std::uint64_t received;
  };
  std::deque<Sample> samples;
  Abort abort = Abort::None;

  ~Impl() {
    if (worker.joinable()) {
      cancel = true;
      {
        std::lock_guard lock(mutex);
        quit = true;
      }
      changed.notify_all();
      worker.join();
    }
    endInflate();
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }

  void endInflate() {
    if (inflating) inflateEnd(&zs);
    inflating = false;
  }

  void resetRequest() {
    blockStatus = 0;
    headersDone = false;
    answerStatus = 0;
    retryAfter.clear();
    sawRetryAfter = false;
    location.clear();
    contentEncoding.clear();
    sawLocation = sawEncoding = false;
    body.clear();
    bodyStarted = false;
    endInflate();
    memberEnded = false;
    bodyClosed = false;
    tlsStart = {};
    lastByte = Clock::now();
    received = 0;
    samples.assign(1, Sample{lastByte, 0});
    abort = Abort::None;
    errorText[0] = '\0';
  }

  std::string cause(CURLcode rc) const {
    switch (abort) {
      case Abort::TlsHandshake:
        return "TLS handshake timeout";
      case Abort::Stall:
        return "no data received for " + std::to_string(limits.stall.count()) + " milliseconds";
      case Abort::Slow:
        return "less than 1 byte per second received over the last " + std::to_string(limits.slowWindow.count()) +
               " milliseconds";
      case Abort::BodyTooLarge:
        return "response body larger than " + std::to_string(options.maxBodyBytes >> 20) + " MiB";
      case Abort::OutOfMemory:
        return std::string(kOutOfMemory);
      case Abort::Cancelled:
        return "cancelled";
      case Abort::None:
        break;
    }
    std::string_view text = trimSpace(errorText);
    return std::string(text.empty() ? curl_easy_strerror(rc) : text);
  }

  // --- hand-over between the transfer and send()

  // The final answer's headers are in, or the request failed before them.
  void announce(Result<long> outcome) {
    if (announced) return;
    announced = true;
    {
      std::lock_guard lock(mutex);
      started = std::move(outcome);
      startKnown = true;
    }
    changed.notify_all();
  }

  // The request failed: before its answer, send() reports it; after, the body.
  void failRequest(Error error) {
    if (!announced) announce(std::unexpected(error));
    body.finish(std::unexpected(std::move(error)));
  }

  // --- libcurl's callbacks (the transfer thread)

  void header(std::string_view line) {
    if (headersDone) return;  // trailers after the body
    if (line.starts_with("HTTP/")) {
      // A status line opens a new header block (a 1xx block comes first).
      blockStatus = 0;
      const std::size_t space = line.find(' ');
      for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        blockStatus = blockStatus * 10 + (line[i] - '0');
      }
      location.clear();
      contentEncoding.clear();
      sawLocation = sawEncoding = false;
      retryAfter.clear();
      sawRetryAfter = false;
      return;
    }
    line = trimSpace(line);
    if (line.empty()) {
      if (blockStatus >= 200) {
        headersDone = true;
        answerStatus = blockStatus;
        // A redirect that is followed has no answer of its own.
        if (!isFollowedRedirect(blockStatus) || location.empty()) announce(blockStatus);
      }
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon), value = trimSpace(line.substr(colon + 1));
    if (!sawLocation && equalsIgnoreCase(name, "location")) {
      location = value;
      sawLocation = true;
    } else if (!sawRetryAfter && equalsIgnoreCase(name, "retry-after")) {
      retryAfter = value;
      sawRetryAfter = true;
    } else if (!sawEncoding && equalsIgnoreCase(name, "content-encoding")) {
      contentEncoding = value;
      sawEncoding = true;
    }
  }

  void bodyBytes(const char* data, std::size_t size) {
    if (!bodyStarted) {
      bodyStarted = true;
      if (equalsIgnoreCase(contentEncoding, "gzip")) {
        zs = z_stream{};
        if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
          bodyClosed = true;
          return;
        }
        inflating = true;
      }
    }
    if (bodyClosed) return;
    if (!inflating) {
      if (body.written() + size > body.maxBytes()) return tooLarge();
      std::copy_n(data, size, body.room());
      body.wrote(size);
      return;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs.avail_in = static_cast<uInt>(size);
    while (zs.avail_in > 0) {
      if (memberEnded) {
        // Concatenated gzip members make one body.
        inflateReset(&zs);
        memberEnded = false;
      }
      // Decoded in place; the room holds one byte more than the bound.
      const auto room = static_cast<uInt>(std::min<std::size_t>(body.roomLeft(), std::size_t{1} << 30));
      zs.next_out = reinterpret_cast<Bytef*>(body.room());
      zs.avail_out = room;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t produced = room - zs.avail_out;
      if (body.written() + produced > body.maxBytes()) return tooLarge();
      body.wrote(produced);
      if (rc == Z_STREAM_END) {
        memberEnded = true;
      } else if (rc != Z_OK) {
        // A broken stream ends the body at what was decoded; the rest of the
        // transfer is still read so that the connection can be reused.
        bodyClosed = true;
        endInflate();
        return;
      }
    }
  }

  // A body beyond the bound ends the transfer with an error of its own.
  void tooLarge() {
    abort = Abort::BodyTooLarge;
    bodyClosed = true;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->lastByte = Clock::now();
    self->received += size * count;
    try {
      self->header(std::string_view(data, size * count));
    } catch (const std::bad_alloc&) {
      self->abort = Abort::OutOfMemory;
      return 0;
    }
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->lastByte = Clock::now();
    self->received += size * count;
    if (self->cancelled()) self->abort = Abort::Cancelled;
    if (self->abort == Abort::None) self->bodyBytes(data, size * count);
    return self->abort == Abort::None ? size * count : 0;
  }

  // Runs when a new TLS connection (to the log or to an https proxy) is about
  // to send its ClientHello; never for a reused connection. Starts the
  // handshake clock and hands over the roots: exactly the same ones for the
  // log and for the proxy.
  static CURLcode onSslCtx(CURL*, void* sslCtx, void* user) {
    auto* self = static_cast<Impl*>(user);
    try {
      if (!self->roots) self->roots = trustedRoots(self->env, self->defaultCaFile, self->defaultCaDir);
      self->roots->addTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx)));
    } catch (const std::bad_alloc&) {
      self->abort = Abort::OutOfMemory;
      return CURLE_OUT_OF_MEMORY;
    }
    self->tlsStart = Clock::now();
    return CURLE_OK;
  }

  // Runs about once a second, and whenever data moves.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    if (self->cancelled()) {
      self->abort = Abort::Cancelled;
      return 1;
    }
    const auto now = Clock::now();
    if (self->tlsStart != Clock::time_point{}) {
      curl_off_t handshakeDone = 0;
      curl_easy_getinfo(self->handle, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
      if (handshakeDone != 0) {
        self->tlsStart = {};
      } else if (now - self->tlsStart > kTlsHandshakeLimit) {
        self->abort = Abort::TlsHandshake;
        return 1;
      }
    }
    const milliseconds stall = self->limits.stall;
    if (stall.count() > 0 && now - self->lastByte > stall) {
      self->abort = Abort::Stall;
      return 1;
    }
    try {
      if (self->limits.slowWindow.count() > 0 && self->tooSlow(now)) {
        self->abort = Abort::Slow;
        return 1;
      }
    } catch (const std::bad_alloc&) {
      self->abort = Abort::OutOfMemory;
      return 1;
    }
    return 0;
  }

  // Fewer bytes than the window has seconds since a count taken at least one
  // window ago. Counts are kept at most every 1/64 of the window, so the cut
  // comes at most that much late, never early.
  bool tooSlow(Clock::time_point now) {
    const milliseconds window = limits.slowWindow;
    if (now - samples.back().at >= window / 64) samples.push_back(Sample{now, received});
    while (samples.size() >= 2 && samples[1].at <= now - window) samples.pop_front();
    if (samples.front().at > now - window) return false;
    return (received - samples.front().received) * 1000 < static_cast<std::uint64_t>(window.count());
  }

  // --- the transfer of one request, redirects included

  void transfer(const Url& first, const Limits& requestLimits, Clock::time_point start) {
    limits = requestLimits;
    announced = false;
    if (!body.restart()) {
      announce(fail(std::string(kOutOfMemory)));
      return;
    }
    if (handle == nullptr) return failRequest(Error{clientError(first, "cannot set up libcurl")});
    const milliseconds limit = limits.overall;

    Url url = first;
    for (int requests = 1;; ++requests) {
      if (url.scheme != "http" && url.scheme != "https") {
        return failRequest(Error{clientError(url, "unsupported protocol scheme " + codec::quote(url.scheme))});
      }
      if (url.host.empty() && !url.hasPort) return failRequest(Error{clientError(url, "no Host in request URL")});
      // Decided again for every hop: a redirect may lead to another host.
      const auto proxy = proxyFor(url, env);
      if (!proxy) return failRequest(Error{clientError(url, proxy.error().text)});

      // Every hop gets what is left of the one limit; 0 would mean "none".
      long timeoutMs = 0;
      if (limit.count() > 0) {
        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<milliseconds>(start + limit - now).count();
        if (left <= 0) {
          const auto spent = std::chrono::duration_cast<milliseconds>(now - start).count();
          return failRequest(
              Error{clientError(url, "Operation timed out after " + std::to_string(spent) + " milliseconds")});
        }
        timeoutMs = static_cast<long>(left);
      }

      Url target = url;  // a fragment is never sent
      target.fragment.clear();
      target.rawFragment.clear();
      target.hasFragment = false;
      const std::string text = target.toString();

      resetRequest();
      CURL* h = handle;
      curl_easy_setopt(h, CURLOPT_URL, text.c_str());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
      curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
      // Else libcurl would still apply the environment's NO_PROXY to our choice.
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
      const CURLcode rc = curl_easy_perform(h);
      endInflate();
      if (abort == Abort::OutOfMemory) return failRequest(Error{std::string(kOutOfMemory)});
      if (abort == Abort::BodyTooLarge || abort == Abort::Cancelled) return failRequest(Error{clientError(url, cause(rc))});
      // Once the final headers are complete, any failure merely ends the body.
      if (rc != CURLE_OK && !headersDone) return failRequest(Error{clientError(url, cause(rc))});
      // libcurl reports success when the connection closes inside the headers.
      if (!headersDone) {
        return failRequest(Error{clientError(url, "connection closed before the end of the response headers")});
      }
      if (announced) {
        body.finish({});
        return;
      }

      const std::string& location = this->location;  // a followed redirect
      const auto parsed = parseUrl(location);
      if (!parsed) {
        return failRequest(Error{clientError(url, "failed to parse Location header " +
                                                      codec::quote(redactPassword(location)) + ": " +
                                                      parsed.error().text)});
      }
      if (requests == kMaxRequests) {
        return failRequest(Error{"Get " + codec::quote(redactPassword(location)) + ": stopped after 10 redirects"});
      }
      // libcurl resolves the Location against the URL just requested (a
      // relative one keeps that URL's user info) even when not following it.
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) {
        return failRequest(
            Error{clientError(url, "failed to resolve Location header " + codec::quote(redactPassword(location)))});
      }
      auto nextUrl = parseUrl(next);
      if (!nextUrl) {
        return failRequest(Error{clientError(url, "failed to parse Location header " +
                                                      codec::quote(redactPassword(location)) + ": " +
                                                      nextUrl.error().text)});
      }
      url = std::move(*nextUrl);
    }
  }

  // No exception leaves the transfer: an allocation failure is an error value.
  void transferSafely(const Url& url, const Limits& requestLimits, Clock::time_point start) {
    try {
      transfer(url, requestLimits, start);
    } catch (const std::bad_alloc&) {
      failRequest(Error{std::string(kOutOfMemory)});
    } catch (const std::exception& e) {
      failRequest(Error{clientError(url, e.what())});
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return queued || quit; });
      if (quit) return;
      queued = false;
      running = true;
      const Url url = std::move(jobUrl);
      const Limits requestLimits = jobLimits;
      const Clock::time_point start = jobStart;
      lock.unlock();
      transferSafely(url, requestLimits, start);
      lock.lock();
      running = false;
      changed.notify_all();
    }
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  initLibcurlOnce();
  Impl& s = *impl_;
  s.env = s.options.env ? s.options.env : EnvLookup(processEnv);
  CURL* h = s.handle = curl_easy_init();
  if (h == nullptr) return;

  // The library's default roots, read before anything is set.
  char* defaultFile = nullptr;
  char* defaultDir = nullptr;
  curl_easy_getinfo(h, CURLINFO_CAINFO, &defaultFile);
  curl_easy_getinfo(h, CURLINFO_CAPATH, &defaultDir);
  s.defaultCaFile = defaultFile ? defaultFile : "";
  s.defaultCaDir = defaultDir ? defaultDir : "";

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl would also follow file:// and every other protocol it knows.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_USERAGENT, s.options.userAgent.c_str());
  // No "Accept: */*"; gzip is asked for and decoded here, so that no other
  // encoding is ever decoded (CURLOPT_ACCEPT_ENCODING would decode them all).
  s.headers = curl_slist_append(nullptr, "Accept:");
  s.headers = curl_slist_append(s.headers, "Accept-Encoding: gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);
  // The path goes out exactly as the URL writer made it ("..", escapes).
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Redirects are followed here, one request per hop (see transfer()).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  // A proxy's answer to CONNECT must not read as the response's headers.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errorText);
  // libcurl reads neither SSL_CERT_FILE nor SSL_CERT_DIR nor a plain (not
  // hash-named) directory, and its own directory lookup opens files in a way
  // that a pipe can block. Its roots are switched off, for the log and for an
  // https proxy alike, and onSslCtx fills each new connection's store.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
}

Client::~Client() = default;

Body& Client::body() { return impl_->body; }

std::uint64_t Client::requests() const { return impl_->requests; }

long Client::lastStatus() const { return impl_->answerStatus; }

std::string_view Client::retryAfter() const { return impl_->retryAfter; }

Result<long> Client::send(const Url& url, const Limits& limits) {
  Impl& s = *impl_;
  const auto start = Clock::now();
  ++s.requests;
  if (!s.worker.joinable() && !s.noThread) {
    try {
      s.worker = std::thread([&s] { s.run(); });
    } catch (const std::system_error&) {
      s.noThread = true;  // no thread to spare: each transfer runs whole here
    }
  }
  if (s.noThread) {
    s.transferSafely(url, limits, start);
    std::lock_guard lock(s.mutex);
    s.startKnown = false;
    return std::move(s.started);
  }
  std::unique_lock lock(s.mutex);
  // The previous body is read to its end first: its connection serves this one.
  s.changed.wait(lock, [&s] { return !s.queued && !s.running; });
  s.jobUrl = url;
  s.jobLimits = limits;
  s.jobStart = start;
  s.startKnown = false;
  s.queued = true;
  s.changed.notify_all();
  s.changed.wait(lock, [&s] { return s.startKnown; });
  s.startKnown = false;
  return std::move(s.started);
}

}  // namespace tve::http
