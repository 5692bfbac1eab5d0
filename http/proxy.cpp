#include "http/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <expected>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "codec/quote.h"

namespace tve::http {
namespace {

using Address = std::array<unsigned char, 16>;  // IPv4 as an IPv4-mapped IPv6 address

// A literal IPv4 (four decimal parts, no leading zeros) or IPv6 address
// without zone.
std::optional<Address> parseIp(const std::string& text) {
  Address a{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    a[10] = a[11] = 0xFF;
    std::copy(v4, v4 + 4, a.begin() + 12);
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool isV4(const Address& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(kPrefix, kPrefix + 12, a.begin());
}

bool isLoopback(const Address& a) {
  if (isV4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

using ascii::toLower;
using ascii::trim;

// Upper case first; an empty upper-case variable falls back to lower case.
std::string either(const EnvLookup& env, const char* upper, const char* lowerName) {
  std::string v = env(upper);
  return v.empty() ? env(lowerName) : v;
}

// "host:port" or "[host]:port" into its parts; nullopt when it is not of
// that shape (no port, stray brackets, more colons).
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  const std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t from = 0, to = 0;
  if (hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
    from = 1;
    to = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(from).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(to).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

struct IpRule {
  Address address;
  int prefixBits = 128;  // a single address unless a CIDR block
  std::string port;      // "" = any port
};

struct DomainRule {
  std::string suffix;  // starts with "."
  bool matchSelf;      // "name" also matches "name" itself; ".name" and "*.name" do not
  std::string port;
};

struct Exemptions {
  bool all = false;
  std::vector<IpRule> ips;
  std::vector<DomainRule> domains;
};

std::optional<IpRule> parseCidr(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parseIp(std::string(entry.substr(0, slash)));
  const std::string_view bits = entry.substr(slash + 1);
  if (!address || bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (const char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return IpRule{*address, v4 ? n + 96 : n, ""};
}

void addEntry(Exemptions& ex, const std::string& entry) {
  if (auto cidr = parseCidr(entry)) {
    ex.ips.push_back(*cidr);
    return;
  }
  std::string host = entry, port;
  if (auto hp = splitHostPort(entry)) {
    std::tie(host, port) = *hp;
    if (host.empty()) return;  // ":80", a malformed entry
  }
  if (auto ip = parseIp(host)) {
    ex.ips.push_back(IpRule{*ip, 128, port});
    return;
  }
  std::string_view name = host;
  if (name.starts_with("*.")) name.remove_prefix(1);
  const bool self = !name.starts_with('.');
  ex.domains.push_back(DomainRule{self ? cat(".", name) : std::string(name), self, port});
}

Exemptions parseNoProxy(std::string_view list) {
  Exemptions ex;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string entry = toLower(trim(list.substr(0, comma)));
    if (entry == "*") return Exemptions{true, {}, {}};
    if (!entry.empty()) addEntry(ex, entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return ex;
}

bool inBlock(const Address& a, const IpRule& rule) {
  for (int bit = 0; bit < rule.prefixBits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((a[bit / 8] & mask) != (rule.address[bit / 8] & mask)) return false;
  }
  return true;
}

bool useProxy(const Url& url, const EnvLookup& env) {
  const std::string& host = url.host;
  if (host == "localhost") return false;
  const auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return false;

  std::string port = url.port;
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  const Exemptions ex = parseNoProxy(either(env, "NO_PROXY", "no_proxy"));
  if (ex.all) return false;
  const std::string name = toLower(host);
  const auto portOk = [&](const std::string& p) { return p.empty() || p == port; };
  if (ip) {
    for (const IpRule& rule : ex.ips) {
      if (inBlock(*ip, rule) && portOk(rule.port)) return false;
    }
  }
  for (const DomainRule& rule : ex.domains) {
    const bool match = name.ends_with(rule.suffix) || (rule.matchSelf && name == rule.suffix.substr(1));
    if (match && portOk(rule.port)) return false;
  }
  return true;
}

bool spoken(const std::string& scheme) { return scheme == "http" || scheme == "https" || scheme == "socks5"; }

// Whether the value names its scheme ("http://", "socks5://"): such a value
// is read as it is, never with "http://" put in front.
bool namesScheme(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && (ascii::isAlpha(value[i]) || (i > 0 && (ascii::isDigit(value[i]) || value[i] == '+' ||
                                                                     value[i] == '-' || value[i] == '.')))) {
    ++i;
  }
  return i > 0 && value.substr(i).starts_with("://");
}

// libcurl reads the proxy URL once more and, when it cannot, fails with an
// error text that quotes the whole URL, password included. Its own parser is
// stricter in places (a port above 65535, some characters in a host name), so
// the URL is checked the same way here first.
std::optional<std::string> libcurlRejects(const std::string& proxy) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(rc));
}

// A set proxy value as a URL with a host. A value without a usable scheme
// ("127.0.0.1:3128", "proxy.test:3128") is taken as http://value. A value
// that then does not parse, or has no host, cannot be used: that is an error
// (the value, password as "***", and why), never a reason to go direct.
Result<Url> parseProxy(const std::string& value) {
  std::string text = value;
  auto url = parseUrlParts(text);
  const bool asIs = url ? spoken(url->scheme) : namesScheme(value) && spoken(toLower(value.substr(0, value.find(':'))));
  if (!asIs) {
    text = "http://" + value;
    url = parseUrlParts(text);
  }
  const auto unusable = [&](std::string_view reason) {
    // Shown as it was set, without the "http://" put in front.
    const std::string shown = redactPassword(text).substr(text.size() - value.size());
    return fail(cat("invalid proxy address ", codec::quote(shown), ": ", reason));
  };
  if (!url) return unusable(url.error().reason);
  if (url->host.empty()) return unusable("missing host");
  if (auto reason = libcurlRejects(url->toString())) return unusable(*reason);
  return std::move(*url);
}

}  // namespace

std::string processEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> proxyFor(const Url& url, const EnvLookup& env) {
  std::string value;
  if (url.scheme == "https") {
    value = either(env, "HTTPS_PROXY", "https_proxy");
  } else if (url.scheme == "http") {
    value = either(env, "HTTP_PROXY", "http_proxy");
    // Inside a CGI program HTTP_PROXY may come from the client's "Proxy:"
    // request header, so it is not trusted at all.
    if (!value.empty() && !env("REQUEST_METHOD").empty()) {
      return fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (value.empty() || !useProxy(url, env)) return std::string();
  const auto proxy = parseProxy(value);
  if (!proxy) return std::unexpected(proxy.error());
  std::string text = proxy->toString();
  // A SOCKS5 proxy resolves the host name itself.
  if (proxy->scheme == "socks5") text.replace(0, 6, "socks5h");
  return text;
}

}  // namespace tve::http
