#include "http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/build_config.h"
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

// Why a transfer was aborted from the progress callback.
enum class Abort { None, TlsHandshake, Stall, BodyTooLarge };

}  // namespace

struct Client::Impl {
  ClientOptions options;
  EnvLookup env;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  // SSL_CERT_FILE or SSL_CERT_DIR is set: the roots are read on the first TLS
  // connection (a plain-http run never needs them) and put into its store.
  bool customRoots = false;
  std::string defaultCaFile, defaultCaDir;
  std::optional<RootCertificates> roots;
  char errorText[CURL_ERROR_SIZE] = {};

  // State of the request in flight (one redirect hop).
  long blockStatus = 0;      // status of the header block being read
  bool headersDone = false;  // a final (status >= 200) header block has ended
  std::string location, contentEncoding;
  bool sawLocation = false, sawEncoding = false;  // the first value of each counts
  std::size_t contentLength = 0;                  // as announced; 0 when not
  std::string* body = nullptr;                    // the caller's buffer
  BodyWatcher* watcher = nullptr;                 // of this get(), if any
  bool watching = false;                          // between begin() and end()
  bool bodyStarted = false;
  bool inflating = false;  // the body is gzip and goes through zlib
  bool memberEnded = false;  // a gzip member ended; another may follow
  bool bodyClosed = false;   // broken gzip: the body ended at what was decoded
  z_stream zs{};
  Clock::time_point tlsStart{};  // set when a TLS handshake begins
  Clock::time_point lastByte{};
  Abort abort = Abort::None;

  ~Impl() {
    endInflate();
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }

  void endInflate() {
    if (inflating) inflateEnd(&zs);
    inflating = false;
  }

  void stopWatching() {
    if (watching) {
      watching = false;
      watcher->end();
    }
  }

  void resetRequest() {
    stopWatching();
    blockStatus = 0;
    headersDone = false;
    location.clear();
    contentEncoding.clear();
    sawLocation = sawEncoding = false;
    contentLength = 0;
    body->clear();
    bodyStarted = false;
    endInflate();
    memberEnded = false;
    bodyClosed = false;
    tlsStart = {};
    lastByte = Clock::now();
    abort = Abort::None;
    errorText[0] = '\0';
  }

  std::string cause(CURLcode rc) const {
    switch (abort) {
      case Abort::TlsHandshake:
        return "TLS handshake timeout";
      case Abort::Stall:
        return "no data received for " + std::to_string(options.stallLimit.count()) + " milliseconds";
      case Abort::BodyTooLarge:
        return "response body larger than " + std::to_string(options.maxBodyBytes >> 20) + " MiB";
      case Abort::None:
        break;
    }
    std::string_view text = trimSpace(errorText);
    return std::string(text.empty() ? curl_easy_strerror(rc) : text);
  }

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
      contentLength = 0;
      return;
    }
    line = trimSpace(line);
    if (line.empty()) {
      if (blockStatus >= 200) headersDone = true;
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon), value = trimSpace(line.substr(colon + 1));
    if (!sawLocation && equalsIgnoreCase(name, "location")) {
      location = value;
      sawLocation = true;
    } else if (!sawEncoding && equalsIgnoreCase(name, "content-encoding")) {
      contentEncoding = value;
      sawEncoding = true;
    } else if (equalsIgnoreCase(name, "content-length")) {
      // Only a hint for the buffer: too large or malformed reads as none.
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      contentLength = (ec == std::errc() && end == value.data() + value.size()) ? n : 0;
    }
  }

  void bodyBytes(const char* data, std::size_t size) {
    if (!bodyStarted) {
      bodyStarted = true;
      // The announced length (of the encoded body, for gzip a floor) sizes the
      // buffer once, up to the bound, instead of growing it step by step.
      body->reserve(std::min(contentLength, options.maxBodyBytes));
      if (watcher != nullptr && blockStatus == 200 && contentLength > 0 && contentLength <= options.maxBodyBytes &&
          !equalsIgnoreCase(contentEncoding, "gzip")) {
        watching = true;
        watcher->begin(body->data());
      }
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
      if (!roomFor(size)) return;
      // The watcher reads in place: the buffer must not move under it.
      if (watching && body->size() + size > body->capacity()) stopWatching();
      body->append(data, size);
      if (watching) watcher->grew(body->size());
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
      char out[16384];
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (!roomFor(sizeof out - zs.avail_out)) return;
      body->append(out, sizeof out - zs.avail_out);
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
  bool roomFor(std::size_t n) {
    if (body->size() + n <= options.maxBodyBytes) return true;
    abort = Abort::BodyTooLarge;
    bodyClosed = true;
    return false;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->lastByte = Clock::now();
    self->header(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->lastByte = Clock::now();
    self->bodyBytes(data, size * count);
    return self->abort == Abort::BodyTooLarge ? 0 : size * count;
  }

  // Runs when a new TLS connection is about to send its ClientHello (never for
  // a reused connection): starts the handshake clock, hands over the roots.
  static CURLcode onSslCtx(CURL*, void* sslCtx, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->customRoots) {
      if (!self->roots) self->roots = trustedRoots(self->env, self->defaultCaFile, self->defaultCaDir);
      if (self->roots) self->roots->addTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx)));
    }
    self->tlsStart = Clock::now();
    return CURLE_OK;
  }

  // Runs about once a second, and whenever data moves.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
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
    const milliseconds stall = self->options.stallLimit;
    if (stall.count() > 0 && now - self->lastByte > stall) {
      self->abort = Abort::Stall;
      return 1;
    }
    return 0;
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  initLibcurlOnce();
  Impl& s = *impl_;
  s.options = std::move(options);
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
  s.customRoots = !s.env("SSL_CERT_FILE").empty() || !s.env("SSL_CERT_DIR").empty();

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl would also follow file:// and every other protocol it knows.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_USERAGENT, build::userAgent);
  // No "Accept: */*"; gzip is asked for and decoded here, so that no other
  // encoding is ever decoded (CURLOPT_ACCEPT_ENCODING would decode them all).
  s.headers = curl_slist_append(nullptr, "Accept:");
  s.headers = curl_slist_append(s.headers, "Accept-Encoding: gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);
  // The path goes out exactly as the URL writer made it ("..", escapes).
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Redirects are followed here, one request per hop (see get()).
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
  if (s.customRoots) {
    // libcurl reads neither SSL_CERT_FILE nor SSL_CERT_DIR, and a plain
    // (not hash-named) directory not at all: its own roots are switched off
    // and onSslCtx fills each new connection's store.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

Client::~Client() = default;

Result<Response> Client::get(const Url& url) {
  Response response;
  auto status = get(url, response.body);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

Result<long> Client::get(const Url& first, std::string& body, BodyWatcher* watcher) {
  Impl& s = *impl_;
  s.body = &body;
  s.watcher = watcher;
  if (s.handle == nullptr) return fail(clientError(first, "cannot set up libcurl"));
  const auto start = Clock::now();
  const milliseconds limit = s.options.requestLimit;

  Url url = first;
  for (int requests = 1;; ++requests) {
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(clientError(url, "unsupported protocol scheme " + codec::quote(url.scheme)));
    }
    if (url.host.empty() && !url.hasPort) return fail(clientError(url, "no Host in request URL"));
    // Decided again for every hop: a redirect may lead to another host.
    const auto proxy = proxyFor(url, s.env);
    if (!proxy) return fail(clientError(url, proxy.error().text));

    // Every hop gets what is left of the one limit; 0 would mean "none".
    long timeoutMs = 0;
    if (limit.count() > 0) {
      const auto now = Clock::now();
      const auto left = std::chrono::duration_cast<milliseconds>(start + limit - now).count();
      if (left <= 0) {
        const auto spent = std::chrono::duration_cast<milliseconds>(now - start).count();
        return fail(clientError(url, "Operation timed out after " + std::to_string(spent) + " milliseconds"));
      }
      timeoutMs = static_cast<long>(left);
    }

    Url target = url;  // a fragment is never sent
    target.fragment.clear();
    target.rawFragment.clear();
    target.hasFragment = false;
    const std::string text = target.toString();

    s.resetRequest();
    CURL* h = s.handle;
    curl_easy_setopt(h, CURLOPT_URL, text.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    // Else libcurl would still apply the environment's NO_PROXY to our choice.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    const CURLcode rc = curl_easy_perform(h);
    s.stopWatching();
    s.endInflate();
    if (s.abort == Abort::BodyTooLarge) return fail(clientError(url, s.cause(rc)));
    // Once the final headers are complete, any failure merely ends the body.
    if (rc != CURLE_OK && !s.headersDone) return fail(clientError(url, s.cause(rc)));
    // libcurl reports success when the connection closes inside the headers.
    if (!s.headersDone) return fail(clientError(url, "connection closed before the end of the response headers"));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (!isFollowedRedirect(status) || s.location.empty()) return status;

    const std::string location = s.location;
    const auto parsed = parseUrl(location);
    if (!parsed) {
      return fail(clientError(
          url, "failed to parse Location header " + codec::quote(redactPassword(location)) + ": " + parsed.error().text));
    }
    if (requests == kMaxRequests) {
      return fail("Get " + codec::quote(redactPassword(location)) + ": stopped after 10 redirects");
    }
    // libcurl resolves the Location against the URL just requested (a
    // relative one keeps that URL's user info) even when not following it.
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      return fail(clientError(url, "failed to resolve Location header " + codec::quote(redactPassword(location))));
    }
    auto nextUrl = parseUrl(next);
    if (!nextUrl) {
      return fail(clientError(
          url, "failed to parse Location header " + codec::quote(redactPassword(location)) + ": " + nextUrl.error().text));
    }
    url = std::move(*nextUrl);
  }
}

}  // namespace tve::http
