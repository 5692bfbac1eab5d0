#include "http/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <expected>
#include <optional>

#include "base/ascii.h"
#include "base/text.h"
#include "codec/hex.h"
#include "codec/quote.h"

namespace tve::http {
namespace {

// Which part of a URL a text belongs to: each allows a different set of
// characters unescaped.
enum class Part { Path, UserPassword, Host, Zone, Fragment };

using Step = std::expected<std::string, std::string>;  // value, or the reason of a failure

// A range of bytes in a URL text: [begin, end).
struct Span {
  std::size_t begin, end;
};

using ascii::isAlnum;

bool isHex(unsigned char c) { return codec::hexValue(c) >= 0; }
// The value of a digit that isHex took.
int unhex(unsigned char c) { return codec::hexValue(c); }

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool hasControl(std::string_view s) { return std::any_of(s.begin(), s.end(), [](char c) { return isControl(c); }); }

// Whether c must be written as %XX in the given part.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::Host || part == Part::Zone) {
    // Sub-delimiters, ":" and the brackets of "[ipv6]:port", and the few
    // characters a host could never carry as an escape.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case Part::Path: return c == '?';
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escapeError(std::string_view s) { return "invalid URL escape " + codec::quote(s); }

// Decodes percent escapes, checking them (and, in a host, every character).
Step unescape(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only bytes outside ASCII, and "%25" for the zone of
      // an IPv6 literal.
      if (part == Part::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        return std::unexpected(escapeError(esc));
      }
      if (part == Part::Zone) {
        // A zone may escape only what it could also hold as it is (and a
        // space). Bytes outside ASCII it holds as they are, and the writer
        // escapes them, so their escapes must read back.
        const unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Part::Host)) {
          return std::unexpected(escapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && shouldEscape(c, part)) {
      return std::unexpected("invalid character " + codec::quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const unsigned char c = ch;
    if (shouldEscape(c, part)) {
      out += '%';
      out += codec::upperHexDigits[c >> 4];
      out += codec::upperHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether s, as written, may be sent unchanged: its escapes are kept as the
// author wrote them (lower-case hex, "%41" for "A") unless something in it
// needs escaping, in which case the whole part is written anew from its
// decoded form.
bool validEncoded(std::string_view s, Part part) {
  for (const char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    const unsigned char c = ch;
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;  // among them every byte outside ASCII
    }
  }
  return true;
}

// "" or ":" followed by digits only; the number of digits is not limited here.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), ascii::isDigit);
}

bool isIPv6(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string invalidPort(std::string_view colonPort) {
  return "invalid port " + codec::quote(colonPort) + " after host";
}

std::expected<void, std::string> parseHost(std::string_view text, Url& url) {
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    const std::string_view colonPort = text.substr(close + 1);
    if (!validOptionalPort(colonPort)) return std::unexpected(invalidPort(colonPort));
    const std::string_view inner = text.substr(1, close - 1);
    const std::size_t zone = inner.find("%25");
    Step address = unescape(inner.substr(0, zone), Part::Host);
    if (!address) return std::unexpected(address.error());
    std::string host = *address;
    if (zone != std::string_view::npos) {
      Step zoneText = unescape(inner.substr(zone), Part::Zone);
      if (!zoneText) return std::unexpected(zoneText.error());
      host += *zoneText;
    }
    if (!isIPv6(*address)) return std::unexpected("invalid IPv6 host " + codec::quote(inner));
    url.host = std::move(host);
    url.bracketedHost = true;
    if (!colonPort.empty()) {
      url.hasPort = true;
      url.port = std::string(colonPort.substr(1));
    }
    return {};
  }
  std::string_view name = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view colonPort = text.substr(colon);
    if (!validOptionalPort(colonPort)) return std::unexpected(invalidPort(colonPort));
    name = text.substr(0, colon);
    url.hasPort = true;
    url.port = std::string(colonPort.substr(1));
  }
  Step host = unescape(name, Part::Host);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  return {};
}

std::expected<void, std::string> parseAuthority(std::string_view authority, Url& url) {
  // The last "@" ends the user info: a user name may hold "@" itself.
  const std::size_t at = authority.rfind('@');
  const std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto host = parseHost(hostPart, url); !host) return host;
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return std::unexpected("invalid userinfo");
  const std::size_t colon = info.find(':');
  Step user = unescape(info.substr(0, colon), Part::UserPassword);
  if (!user) return std::unexpected(user.error());
  url.user = std::move(*user);
  url.hasUser = true;
  if (colon != std::string_view::npos) {
    Step password = unescape(info.substr(colon + 1), Part::UserPassword);
    if (!password) return std::unexpected(password.error());
    url.password = std::move(*password);
    url.hasPassword = true;
  }
  return {};
}

// Splits off the scheme: letters first, then letters, digits, "+", "-", ".",
// ended by ":". Anything else means the text has no scheme.
std::expected<std::size_t, std::string> schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (ascii::isAlpha(c)) continue;
    if (ascii::isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected("missing protocol scheme");
      return i;
    }
    return 0;
  }
  return 0;
}

std::expected<Url, std::string> parseMain(std::string_view text) {
  if (hasControl(text)) return std::unexpected("invalid control character in URL");
  Url url;
  if (text == "*") {
    url.path = url.rawPath = "*";
    return url;
  }
  const auto schemeLen = schemeLength(text);
  if (!schemeLen) return std::unexpected(schemeLen.error());
  std::string_view rest = text;
  if (*schemeLen > 0) {
    url.scheme = ascii::toLower(text.substr(0, *schemeLen));
    rest = text.substr(*schemeLen + 1);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque: "mailto:x", "localhost:3128".
      url.opaque = std::string(rest);
      return url;
    }
    // "cache_object:foo/bar" must not read as a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    url.hasAuthority = true;
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  }
  Step path = unescape(rest, Part::Path);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  url.rawPath = validEncoded(rest, Part::Path) ? std::string(rest) : escape(url.path, Part::Path);
  return url;
}

std::string write(const Url& url, bool redact) {
  std::string out;
  if (!url.scheme.empty()) {
    out += url.scheme;
    out += ':';
  }
  const bool hasHost = !url.host.empty() || url.hasPort;
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    bool authorityWritten = false;
    if ((!url.scheme.empty() || hasHost || url.hasUser) && url.hasAuthority) {
      if (hasHost || !url.path.empty() || url.hasUser) {
        out += "//";
        authorityWritten = true;
      }
      if (url.hasUser) {
        out += escape(url.user, Part::UserPassword);
        if (url.hasPassword) {
          out += ':';
          out += redact ? std::string("***") : escape(url.password, Part::UserPassword);
        }
        out += '@';
      }
      if (url.bracketedHost) out += '[';
      out += escape(url.host, Part::Host);
      if (url.bracketedHost) out += ']';
      if (url.hasPort) {
        out += ':';
        out += url.port;
      }
    }
    const std::string& path = url.rawPath;
    if (!path.empty() && path[0] != '/' && hasHost) out += '/';
    // Without an authority, a path starting with "//" (say "/%2F/x" written
    // anew as "///x") would read as one.
    if (!authorityWritten && path.starts_with("//")) out += "/.";
    // A relative path whose first segment holds ":" would read as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (url.hasQuery) {
    out += '?';
    out += url.rawQuery;
  }
  if (!url.fragment.empty()) {
    out += '#';
    out += url.rawFragment;
  }
  return out;
}

// Where the password of a URL text lies, by the parser's own boundaries: the
// authority ends at the first "/", "?" or "#" after "//", the user info at
// the last "@" inside it.
std::optional<Span> authorityPassword(std::string_view text, std::size_t start) {
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = text.find(':', start);
  if (colon > at) return std::nullopt;
  return Span{colon + 1, at};
}

// Where the user info of a URL text starts: after the scheme's "//", or
// after the scheme's ":" when no "//" follows; after a leading "//" in a text
// without scheme. npos when the text can have none.
std::size_t userinfoStart(std::string_view text) {
  const auto schemeLen = schemeLength(text);
  if (schemeLen && *schemeLen > 0) {
    const std::size_t after = *schemeLen + 1;
    return text.substr(after).starts_with("//") ? after + 2 : after;
  }
  return text.starts_with("//") ? 2 : std::string_view::npos;
}

// Where the password of a text that does not parse lies. Its characters
// cannot tell where the user info ends ("/", "?", "#" and "@" are all
// mistakes that people make in passwords), so it ends at the last "@" of the
// whole text: the paths and queries that the program appends to a base URL
// hold none. The name ends at the first ":".
std::optional<Span> textPassword(std::string_view text) {
  const std::size_t start = userinfoStart(text);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = text.find(':', start);
  if (colon > at) return std::nullopt;
  return Span{colon + 1, at};
}

std::string withoutPassword(std::string_view text, const std::optional<Span>& password) {
  if (!password) return std::string(text);
  return cat(text.substr(0, password->begin), "***", text.substr(password->end));
}

// Why a URL failed to parse when its password is to blame, without quoting
// any piece of the password.
std::string passwordReason(std::string_view password) {
  if (hasControl(password)) return "invalid control character in URL";
  for (std::size_t i = 0; i < password.size(); ++i) {
    if (password[i] == '%' && (i + 2 >= password.size() || !isHex(password[i + 1]) || !isHex(password[i + 2]))) {
      return "invalid URL escape in password";
    }
  }
  return "invalid userinfo";
}

std::expected<Url, UrlParseError> parseText(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view main = text.substr(0, hash);
  auto failure = [](std::string_view shown, std::string reason) {
    return std::unexpected(UrlParseError{std::string(shown), std::move(reason)});
  };
  auto url = parseMain(main);
  if (!url) return failure(main, url.error());
  if (hash == std::string_view::npos) return std::move(*url);
  const std::string_view fragment = text.substr(hash + 1);
  url->hasFragment = true;
  if (hasControl(fragment)) return failure(text, "invalid control character in URL");
  Step decoded = unescape(fragment, Part::Fragment);
  if (!decoded) return failure(text, decoded.error());
  url->fragment = std::move(*decoded);
  url->rawFragment =
      validEncoded(fragment, Part::Fragment) ? std::string(fragment) : escape(url->fragment, Part::Fragment);
  return std::move(*url);
}

}  // namespace

std::string Url::toString() const { return write(*this, false); }

std::string Url::redacted() const {
  std::string text = write(*this, true);
  // "http:user:pw@host" has no authority: its user info is found in the text.
  return opaque.empty() ? text : withoutPassword(text, textPassword(text));
}

std::string redactPassword(std::string_view raw) {
  if (auto url = parseText(raw); url && url->hasAuthority) {
    return withoutPassword(raw, authorityPassword(raw, raw.find("//") + 2));
  }
  return withoutPassword(raw, textPassword(raw));
}

std::expected<Url, UrlParseError> parseUrlParts(std::string_view text) {
  auto url = parseText(text);
  if (url) return url;
  // Even a URL that cannot be parsed never shows its password, neither in
  // the text quoted nor in the reason. The text is read again with the
  // password as "***": if that fails too, its failure is the one to report;
  // if not, the password itself was at fault.
  const auto password = textPassword(text);
  if (!password) return url;
  const std::string redactedText = withoutPassword(text, password);
  auto again = parseText(redactedText);
  if (!again) return std::unexpected(std::move(again.error()));
  const std::string_view shown = std::string_view(redactedText).substr(0, redactedText.find('#'));
  return std::unexpected(UrlParseError{
      std::string(shown), passwordReason(text.substr(password->begin, password->end - password->begin))});
}

Result<Url> parseUrl(std::string_view text) {
  auto url = parseUrlParts(text);
  if (!url) return fail("parse " + codec::quote(url.error().url) + ": " + url.error().reason);
  return std::move(*url);
}

}  // namespace tve::http
