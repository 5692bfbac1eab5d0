#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::http {

// An absolute or relative URL as the program's own parser reads it. The
// parser rejects what must never be sent (control characters, a bad percent
// escape, a bad host or port) and the writer gives one normalised form: the
// scheme in lower case, characters outside the URL alphabet in the path
// percent-encoded, the query kept as written.
struct Url {
  std::string scheme;    // lower case; empty for a URL without scheme
  std::string opaque;    // what follows "scheme:" when it does not start with "/" ("mailto:x")
  std::string user;      // decoded user name
  std::string password;  // decoded password
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;      // decoded, IPv6 literals without brackets (a zone keeps its "%")
  bool bracketedHost = false;  // the host was written as "[...]"
  std::string port;      // digits, possibly empty ("h:" keeps an empty port)
  bool hasPort = false;
  std::string path;      // decoded path
  std::string rawPath;   // the path as it will be written (escaped)
  std::string rawQuery;  // without "?"
  bool hasQuery = false;
  std::string fragment;     // decoded
  std::string rawFragment;  // as it will be written (escaped)
  bool hasFragment = false;
  bool hasAuthority = false;  // "//" after the scheme

  // The normalised URL text.
  std::string toString() const;
  // The same, with a password written as "***" (for every message).
  std::string redacted() const;
};

// The text of a URL, parsed or not, with a password in its user info written
// as "***" ("https://u:***@h/x"). In a text that does not parse, the user
// info runs from the scheme's "//" (or, without "//", its ":") to the last
// "@" of the text, and the password from its first ":".
std::string redactPassword(std::string_view raw);

// Why a text is not a URL: the text quoted (the part before "#" when the
// failure lies there) with any password as "***", and the reason, which
// quotes no piece of a password.
struct UrlParseError {
  std::string url;
  std::string reason;
};

// Parses a URL.
std::expected<Url, UrlParseError> parseUrlParts(std::string_view text);
// The same, the error reading: parse "<url as %q>": <reason>.
Result<Url> parseUrl(std::string_view text);

}  // namespace tve::http
