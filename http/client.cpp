#include "http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "codec/quote.h"
#include "http/certs.h"

namespace tve::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRequests = 10;  // the first request and nine redirects
constexpr long kConnectLimitMs = 30000;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
// The longest wait for the network in one go: the progress callback, which
// checks the limits and the caller's stop, runs at least this often.
constexpr int kPollLimitMs = 1000;

void initLibcurlOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

std::string clientError(const Url& url, std::string_view cause) {
  return "Get " + codec::quote(url.redacted()) + ": " + std::string(cause);
}

// Header lines and libcurl's texts: spaces, tabs and line ends around them.
std::string_view trimSpace(std::string_view s) {
  return ascii::trim(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a transfer was aborted from a callback.
enum class Abort { None, TlsHandshake, Stall, Slow, BodyTooLarge, OutOfMemory, Cancelled };

constexpr std::string_view kOutOfMemory = "out of memory";
Error outOfMemory() { return Error{std::string(kOutOfMemory), Error::Kind::outOfMemory}; }

// What lives for the whole run: libcurl's handles (the multi handle keeps the
// connections alive between requests), the options every request is sent
// with, and the trust roots.
struct Connection {
  explicit Connection(ClientOptions o);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The caller no longer wants any answer.
  bool stopAsked() const { return options.stop != nullptr && options.stop->load(std::memory_order_relaxed); }

  ClientOptions options;
  EnvLookup env;
  CURLM* multi = nullptr;
  CURL* handle = nullptr;  // one request at a time
  curl_slist* headers = nullptr;
  // Read on the first TLS connection (a plain-http run never needs them) and
  // put into the store of each new connection, the proxy's included.
  std::string defaultCaFile, defaultCaDir;
  std::optional<RootCertificates> roots;
  char errorText[CURL_ERROR_SIZE] = {};
  std::function<void()> whileWaiting;  // see Client::whileWaiting
};

Connection::Connection(ClientOptions o) : options(std::move(o)) {
  initLibcurlOnce();
  env = options.env ? options.env : EnvLookup(processEnv);
  multi = curl_multi_init();
  CURL* h = handle = curl_easy_init();
  if (h == nullptr || multi == nullptr) return;

  // The library's default roots, read before anything is set.
  char* defaultFile = nullptr;
  char* defaultDir = nullptr;
  curl_easy_getinfo(h, CURLINFO_CAINFO, &defaultFile);
  curl_easy_getinfo(h, CURLINFO_CAPATH, &defaultDir);
  defaultCaFile = defaultFile ? defaultFile : "";
  defaultCaDir = defaultDir ? defaultDir : "";

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl would also follow file:// and every other protocol it knows.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  // No "Accept: */*"; gzip is asked for and decoded here, so that no other
  // encoding is ever decoded (CURLOPT_ACCEPT_ENCODING would decode them all).
  headers = curl_slist_append(nullptr, "Accept:");
  headers = curl_slist_append(headers, "Accept-Encoding: gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The path goes out exactly as the URL writer made it ("..", escapes).
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Redirects are followed here, one request per hop (see Transfer).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  // A proxy's answer to CONNECT must not read as the response's headers.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // libcurl reads neither SSL_CERT_FILE nor SSL_CERT_DIR nor a plain (not
  // hash-named) directory, and its own directory lookup opens files in a way
  // that a pipe can block. Its roots are switched off, for the log and for an
  // https proxy alike, and the transfer's onSslCtx fills each new
  // connection's store.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
}

Connection::~Connection() {
  if (handle != nullptr) curl_easy_cleanup(handle);
  if (multi != nullptr) curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}

// One request, its redirects included: its state lives from send() to the
// end of its body. libcurl moves it on only when the reader asks for bytes
// (advance), on the reader's thread.
class Transfer final : public BodySource {
 public:
  Transfer(Connection& connection, Body& body, const Url& first, const Limits& limits, Clock::time_point start)
      : c_(connection), body_(body), first_(first), url_(first), limits_(limits), start_(start) {}
  ~Transfer() {
    detach();
    endInflate();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and moves it on until its answer's headers are in:
  // the answer's status, or why there is none.
  Result<long> start();
  void advance() override;

  // The final answer's status (0 before it, or without one) and its
  // Retry-After header ("" when none).
  long status() const { return started_ ? *started_ : 0; }
  std::string_view retryAfter() const { return retryAfter_; }

 private:
  // Lets libcurl work without waiting: true when the body grew, the
  // answer's headers came in, or the hop ended.
  bool takeWhatCame();
  // --- the hops of the request
  void beginHop();
  void hopEnded(CURLcode rc);
  void detach();
  void resetHop();
  std::string cause(CURLcode rc) const;

  // The final answer's headers are in, or the request failed before them.
  void announce(Result<long> outcome) {
    if (announced_) return;
    announced_ = true;
    started_ = std::move(outcome);
  }
  // The request failed: before its answer, send() reports it; after, the body.
  void failRequest(Error error) {
    detach();
    if (!announced_) announce(std::unexpected(error));
    body_.finish(std::unexpected(std::move(error)));
  }
  // No exception leaves the transfer: an allocation failure is an error value.
  template <class Step>
  void guarded(Step step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      failRequest(outOfMemory());
    } catch (const std::exception& e) {
      failRequest(Error{clientError(first_, e.what())});
    }
  }

  // --- what libcurl hands over
  void header(std::string_view line);
  void bodyBytes(const char* data, std::size_t size);
  void tooLarge() {  // a body beyond the bound ends the transfer with an error of its own
    abort_ = Abort::BodyTooLarge;
    bodyClosed_ = true;
  }
  void endInflate() {
    if (inflating_) inflateEnd(&zs_);
    inflating_ = false;
  }
  bool tooSlow(Clock::time_point now);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  static CURLcode onSslCtx(CURL*, void* sslCtx, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  Connection& c_;
  Body& body_;
  const Url first_;
  Url url_;  // of the hop in flight
  const Limits limits_;
  const Clock::time_point start_;
  int hops_ = 0;
  bool attached_ = false;  // the handle is in the multi handle
  bool announced_ = false;
  Result<long> started_;

  // The hop in flight.
  long blockStatus_ = 0;      // status of the header block being read
  bool headersDone_ = false;  // a final (status >= 200) header block has ended
  std::string location_, contentEncoding_, retryAfter_;
  bool sawLocation_ = false, sawEncoding_ = false, sawRetryAfter_ = false;  // the first value of each counts
  bool bodyStarted_ = false;
  bool inflating_ = false;    // the body is gzip and goes through zlib
  bool memberEnded_ = false;  // a gzip member ended; another may follow
  bool bodyClosed_ = false;   // broken gzip: the body ended at what was decoded
  z_stream zs_{};
  Clock::time_point tlsStart_{};  // set when a TLS handshake begins
  Clock::time_point lastByte_{};
  // Bytes received (headers and raw body) and a few earlier counts, for the
  // average over the slow window.
  std::uint64_t received_ = 0;
  struct Sample {
    Clock::time_point at;
    std::uint64_t received;
  };
  std::deque<Sample> samples_;
  Abort abort_ = Abort::None;
};

Result<long> Transfer::start() {
  if (!body_.restart(*this)) return std::unexpected(outOfMemory());
  if (c_.handle == nullptr || c_.multi == nullptr) {
    failRequest(Error{clientError(first_, "cannot set up libcurl")});
  } else {
    guarded([&] { beginHop(); });
  }
  while (!announced_) advance();
  return std::move(started_);
}

void Transfer::advance() {
  if (!attached_) return;
  guarded([&] {
    // Bytes already waiting are taken at once; only when none came is there
    // a wait for the network, and then libcurl takes what it brought.
    if (takeWhatCame() || !attached_) return;
    if (c_.whileWaiting) c_.whileWaiting();
    if (const CURLMcode mc = curl_multi_poll(c_.multi, nullptr, 0, kPollLimitMs, nullptr); mc != CURLM_OK) {
      return failRequest(Error{clientError(url_, curl_multi_strerror(mc))});
    }
    takeWhatCame();
  });
}

bool Transfer::takeWhatCame() {
  const std::size_t had = body_.written();
  const bool knew = announced_;
  int running = 0;
  if (const CURLMcode mc = curl_multi_perform(c_.multi, &running); mc != CURLM_OK) {
    failRequest(Error{clientError(url_, curl_multi_strerror(mc))});
    return true;
  }
  int queued = 0;
  while (const CURLMsg* msg = curl_multi_info_read(c_.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c_.handle) {
      const CURLcode rc = msg->data.result;
      detach();
      hopEnded(rc);
      return true;
    }
  }
  return body_.written() != had || announced_ != knew;
}

void Transfer::detach() {
  if (!attached_) return;
  curl_multi_remove_handle(c_.multi, c_.handle);
  attached_ = false;
}

void Transfer::resetHop() {
  blockStatus_ = 0;
  headersDone_ = false;
  location_.clear();
  contentEncoding_.clear();
  retryAfter_.clear();
  sawLocation_ = sawEncoding_ = sawRetryAfter_ = false;
  body_.clear();
  bodyStarted_ = false;
  endInflate();
  memberEnded_ = false;
  bodyClosed_ = false;
  tlsStart_ = {};
  lastByte_ = Clock::now();
  received_ = 0;
  samples_.assign(1, Sample{lastByte_, 0});
  abort_ = Abort::None;
  c_.errorText[0] = '\0';
}

// Sends the request for url_: the first one or a redirect's.
void Transfer::beginHop() {
  ++hops_;
  const Url& url = url_;
  if (url.scheme != "http" && url.scheme != "https") {
    return failRequest(Error{clientError(url, "unsupported protocol scheme " + codec::quote(url.scheme))});
  }
  if (url.host.empty() && !url.hasPort) return failRequest(Error{clientError(url, "no Host in request URL")});
  // Decided again for every hop: a redirect may lead to another host.
  const auto proxy = proxyFor(url, c_.env);
  if (!proxy) return failRequest(Error{clientError(url, proxy.error().text)});

  // Every hop gets what is left of the one limit; 0 would mean "none".
  long timeoutMs = 0;
  if (limits_.overall.count() > 0) {
    const auto now = Clock::now();
    const auto left = std::chrono::duration_cast<milliseconds>(start_ + limits_.overall - now).count();
    if (left <= 0) {
      const auto spent = std::chrono::duration_cast<milliseconds>(now - start_).count();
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

  resetHop();
  CURL* h = c_.handle;
  curl_easy_setopt(h, CURLOPT_URL, text.c_str());  // libcurl keeps a copy
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  // Else libcurl would still apply the environment's NO_PROXY to our choice.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (curl_multi_add_handle(c_.multi, h) != CURLM_OK) {
    return failRequest(Error{clientError(url, "cannot set up libcurl")});
  }
  attached_ = true;
}

// The hop's transfer is over (rc: how): the answer, a redirect to follow, or
// the request's error.
void Transfer::hopEnded(CURLcode rc) {
  const Url& url = url_;
  endInflate();
  if (abort_ == Abort::OutOfMemory) return failRequest(outOfMemory());
  if (abort_ == Abort::BodyTooLarge || abort_ == Abort::Cancelled) return failRequest(Error{clientError(url, cause(rc))});
  // Once the final headers are complete, any failure merely ends the body.
  if (rc != CURLE_OK && !headersDone_) return failRequest(Error{clientError(url, cause(rc))});
  // libcurl reports success when the connection closes inside the headers.
  if (!headersDone_) {
    return failRequest(Error{clientError(url, "connection closed before the end of the response headers")});
  }
  if (announced_) return body_.finish({});

  const std::string& location = location_;  // a followed redirect
  const auto parsed = parseUrl(location);
  if (!parsed) {
    return failRequest(Error{clientError(url, "failed to parse Location header " +
                                                  codec::quote(redactPassword(location)) + ": " +
                                                  parsed.error().text)});
  }
  if (hops_ == kMaxRequests) {
    return failRequest(Error{"Get " + codec::quote(redactPassword(location)) + ": stopped after 10 redirects"});
  }
  // libcurl resolves the Location against the URL just requested (a
  // relative one keeps that URL's user info) even when not following it.
  char* next = nullptr;
  curl_easy_getinfo(c_.handle, CURLINFO_REDIRECT_URL, &next);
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
  url_ = std::move(*nextUrl);
  beginHop();
}

std::string Transfer::cause(CURLcode rc) const {
  switch (abort_) {
    case Abort::TlsHandshake:
      return "TLS handshake timeout";
    case Abort::Stall:
      return "no data received for " + std::to_string(limits_.stall.count()) + " milliseconds";
    case Abort::Slow:
      return "less than 1 byte per second received over the last " + std::to_string(limits_.slowWindow.count()) +
             " milliseconds";
    case Abort::BodyTooLarge:
      return "response body larger than " + std::to_string(c_.options.maxBodyBytes >> 20) + " MiB";
    case Abort::OutOfMemory:
      return std::string(kOutOfMemory);
    case Abort::Cancelled:
      return "cancelled";
    case Abort::None:
      break;
  }
  std::string_view text = trimSpace(c_.errorText);
  return std::string(text.empty() ? curl_easy_strerror(rc) : text);
}

void Transfer::header(std::string_view line) {
  if (headersDone_) return;  // trailers after the body
  if (line.starts_with("HTTP/")) {
    // A status line opens a new header block (a 1xx block comes first).
    blockStatus_ = 0;
    const std::size_t space = line.find(' ');
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && ascii::isDigit(line[i]); ++i) {
      blockStatus_ = blockStatus_ * 10 + (line[i] - '0');
    }
    location_.clear();
    contentEncoding_.clear();
    retryAfter_.clear();
    sawLocation_ = sawEncoding_ = sawRetryAfter_ = false;
    return;
  }
  line = trimSpace(line);
  if (line.empty()) {
    if (blockStatus_ >= 200) {
      headersDone_ = true;
      // A redirect that is followed has no answer of its own.
      if (!isFollowedRedirect(blockStatus_) || location_.empty()) announce(blockStatus_);
    }
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon), value = trimSpace(line.substr(colon + 1));
  if (!sawLocation_ && ascii::equalsIgnoreCase(name, "location")) {
    location_ = value;
    sawLocation_ = true;
  } else if (!sawRetryAfter_ && ascii::equalsIgnoreCase(name, "retry-after")) {
    retryAfter_ = value;
    sawRetryAfter_ = true;
  } else if (!sawEncoding_ && ascii::equalsIgnoreCase(name, "content-encoding")) {
    contentEncoding_ = value;
    sawEncoding_ = true;
  }
}

void Transfer::bodyBytes(const char* data, std::size_t size) {
  if (!bodyStarted_) {
    bodyStarted_ = true;
    if (ascii::equalsIgnoreCase(contentEncoding_, "gzip")) {
      zs_ = z_stream{};
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
        bodyClosed_ = true;
        return;
      }
      inflating_ = true;
    }
  }
  if (bodyClosed_) return;
  if (!inflating_) {
    if (body_.written() + size > body_.maxBytes()) return tooLarge();
    std::copy_n(data, size, body_.room());
    body_.wrote(size);
    return;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs_.avail_in = static_cast<uInt>(size);
  while (zs_.avail_in > 0) {
    if (memberEnded_) {
      // Concatenated gzip members make one body.
      inflateReset(&zs_);
      memberEnded_ = false;
    }
    // Decoded in place; the room holds one byte more than the bound.
    const auto room = static_cast<uInt>(std::min<std::size_t>(body_.roomLeft(), std::size_t{1} << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(body_.room());
    zs_.avail_out = room;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = room - zs_.avail_out;
    if (body_.written() + produced > body_.maxBytes()) return tooLarge();
    body_.wrote(produced);
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (rc != Z_OK) {
      // A broken stream ends the body at what was decoded; the rest of the
      // transfer is still read so that the connection can be reused.
      bodyClosed_ = true;
      endInflate();
      return;
    }
  }
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  self->lastByte_ = Clock::now();
  self->received_ += size * count;
  try {
    self->header(std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    self->abort_ = Abort::OutOfMemory;
    return 0;
  }
  return size * count;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Transfer*>(user);
  self->lastByte_ = Clock::now();
  self->received_ += size * count;
  if (self->c_.stopAsked()) self->abort_ = Abort::Cancelled;
  if (self->abort_ == Abort::None) self->bodyBytes(data, size * count);
  return self->abort_ == Abort::None ? size * count : 0;
}

// Runs when a new TLS connection (to the log or to an https proxy) is about
// to send its ClientHello; never for a reused connection. Starts the
// handshake clock and hands over the roots: exactly the same ones for the log
// and for the proxy.
CURLcode Transfer::onSslCtx(CURL*, void* sslCtx, void* user) {
  auto* self = static_cast<Transfer*>(user);
  Connection& c = self->c_;
  try {
    if (!c.roots) c.roots = trustedRoots(c.env, c.defaultCaFile, c.defaultCaDir);
    c.roots->addTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx)));
  } catch (const std::bad_alloc&) {
    self->abort_ = Abort::OutOfMemory;
    return CURLE_OUT_OF_MEMORY;
  }
  self->tlsStart_ = Clock::now();
  return CURLE_OK;
}

// Runs about once a second, and whenever data moves.
int Transfer::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Transfer*>(user);
  if (self->c_.stopAsked()) {
    self->abort_ = Abort::Cancelled;
    return 1;
  }
  const auto now = Clock::now();
  if (self->tlsStart_ != Clock::time_point{}) {
    curl_off_t handshakeDone = 0;
    curl_easy_getinfo(self->c_.handle, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
    if (handshakeDone != 0) {
      self->tlsStart_ = {};
    } else if (now - self->tlsStart_ > kTlsHandshakeLimit) {
      self->abort_ = Abort::TlsHandshake;
      return 1;
    }
  }
  const milliseconds stall = self->limits_.stall;
  if (stall.count() > 0 && now - self->lastByte_ > stall) {
    self->abort_ = Abort::Stall;
    return 1;
  }
  try {
    if (self->limits_.slowWindow.count() > 0 && self->tooSlow(now)) {
      self->abort_ = Abort::Slow;
      return 1;
    }
  } catch (const std::bad_alloc&) {
    self->abort_ = Abort::OutOfMemory;
    return 1;
  }
  return 0;
}

// Fewer bytes than the window has seconds since a count taken at least one
// window ago. Counts are kept at most every 1/64 of the window, so the cut
// comes at most that much late, never early.
bool Transfer::tooSlow(Clock::time_point now) {
  const milliseconds window = limits_.slowWindow;
  if (now - samples_.back().at >= window / 64) samples_.push_back(Sample{now, received_});
  while (samples_.size() >= 2 && samples_[1].at <= now - window) samples_.pop_front();
  if (samples_.front().at > now - window) return false;
  return (received_ - samples_.front().received) * 1000 < static_cast<std::uint64_t>(window.count());
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : connection(std::move(o)), body(connection.options.maxBodyBytes) {}
  // The transfer goes before the connection whose handle it holds.
  ~Impl() { transfer.reset(); }

  Connection connection;
  Body body;
  std::optional<Transfer> transfer;  // the last request's, until the next one
  std::uint64_t requests = 0;        // send() calls, for the caller's accounts
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

Body& Client::body() { return impl_->body; }

std::uint64_t Client::requests() const { return impl_->requests; }

long Client::lastStatus() const { return impl_->transfer ? impl_->transfer->status() : 0; }

std::string_view Client::retryAfter() const { return impl_->transfer ? impl_->transfer->retryAfter() : ""; }

void Client::whileWaiting(std::function<void()> work) { impl_->connection.whileWaiting = std::move(work); }

Result<long> Client::send(const Url& url, const Limits& limits) {
  Impl& s = *impl_;
  const auto start = Clock::now();
  ++s.requests;
  // The previous body is read to its end first: its connection serves this one.
  if (s.transfer) {
    (void)s.body.whole();
    s.transfer.reset();
  }
  try {
    s.transfer.emplace(s.connection, s.body, url, limits, start);
  } catch (const std::bad_alloc&) {
    return std::unexpected(outOfMemory());
  }
  return s.transfer->start();
}

}  // namespace tve::http
