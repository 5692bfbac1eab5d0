#include "http/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tve::http {
namespace {

using namespace std::string_literals;

struct Written {
  std::string input;
  std::string output;
};

TEST(UrlTest, WritesTheNormalisedForm) {
  const Written cases[] = {
      {"https://h/x", "https://h/x"},
      {"HTTPS://Example.COM/X", "https://Example.COM/X"},  // scheme lowered, host case kept
      {"https://h:99999/x", "https://h:99999/x"},          // any number of digits
      {"https://h:/x", "https://h:/x"},                    // empty port kept
      {"https://h/a b", "https://h/a%20b"},
      {"https://h/a b?q=1 2", "https://h/a%20b?q=1 2"},  // query kept raw
      {"https://h/\xC3\xA4", "https://h/%C3%A4"},
      {"https://h/%c3%a4", "https://h/%c3%a4"},  // valid escapes kept as written
      {"https://h/a%2Fb", "https://h/a%2Fb"},
      {"https://h/a%2Fb c", "https://h/a/b%20c"},  // written anew from the decoded path
      {"https://h/../../x", "https://h/../../x"},
      {"https://h", "https://h"},
      {"https://h?", "https://h?"},
      {"https://h/x?a?b", "https://h/x?a?b"},
      {"https://h/x#frag", "https://h/x#frag"},
      {"https://h/x#", "https://h/x"},
      {"https://h/x#a b", "https://h/x#a%20b"},
      {"//h/x", "//h/x"},
      {"h/x", "h/x"},
      {"", ""},
      {"ftp://h/x", "ftp://h/x"},
      {"file:///etc/hosts", "file:///etc/hosts"},
      {"http:/x", "http:/x"},
      {"http://", "http:"},
      {"mailto:a@b", "mailto:a@b"},
      {"https://u:p@h/x", "https://u:p@h/x"},
      {"https://u%40x:p%3Aw@h/", "https://u%40x:p%3Aw@h/"},
      {"https://@h/", "https://@h/"},
      {"https://[::1]:8080/x", "https://[::1]:8080/x"},
      {"https://[fe80::1%25en0]/", "https://[fe80::1%25en0]/"},
      {"https://h/api/v1/transparency/log?after=-5&limit=1000", "https://h/api/v1/transparency/log?after=-5&limit=1000"},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parseUrl(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().text;
    EXPECT_EQ(url->toString(), c.output);
  }
}

TEST(UrlTest, KeepsTheParts) {
  const auto url = parseUrl("HTTPS://u%40x:p%3Aw@Example.test:8443/a%20b/c?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "u@x");
  EXPECT_EQ(url->password, "p:w");
  EXPECT_EQ(url->host, "Example.test");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a b/c");
  EXPECT_EQ(url->rawQuery, "q=1");
  EXPECT_EQ(url->fragment, "f");

  const auto v6 = parseUrl("http://[::1]/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_FALSE(v6->hasPort);
}

TEST(UrlTest, RedactsOnlyAPresentPassword) {
  const Written cases[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"https://u:@h/x", "https://u:***@h/x"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://h/x", "https://h/x"},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parseUrl(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->redacted(), c.output);
  }
}

TEST(UrlTest, RejectsWhatMustNotBeSent) {
  const Written cases[] = {
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://h/%4", R"(parse "https://h/%4": invalid URL escape "%4")"},
      {"https://h/%4g/x", R"(parse "https://h/%4g/x": invalid URL escape "%4g")"},
      {"https://h/\0"s, R"(parse "https://h/\x00": invalid control character in URL)"},
      {"https://h/\x01", R"(parse "https://h/\x01": invalid control character in URL)"},
      {"https://h/\x7F", R"(parse "https://h/\x7f": invalid control character in URL)"},
      {"https://h/a\nb", R"(parse "https://h/a\nb": invalid control character in URL)"},
      // A password is never shown, even in a URL that cannot be parsed.
      {"https://u:p w@h/x", R"(parse "https://u:***@h/x": invalid userinfo)"},
      {"https://u:pw@h/%zz", R"(parse "https://u:***@h/%zz": invalid URL escape "%zz")"},
      {"https://\xC3\xA4@h/", R"(parse "https://ä@h/": invalid userinfo)"},
      {"https://u%zz@h/", R"(parse "https://u%zz@h/": invalid URL escape "%zz")"},
      {"https://h h/", R"(parse "https://h h/": invalid character " " in host name)"},
      {"https://h{/", R"(parse "https://h{/": invalid character "{" in host name)"},
      {"https://h\\x/", R"(parse "https://h\\x/": invalid character "\\" in host name)"},
      {"https://h%41/", R"(parse "https://h%41/": invalid URL escape "%41")"},
      {"https://h:8x/", R"(parse "https://h:8x/": invalid port ":8x" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://[zz]/", R"(parse "https://[zz]/": invalid IPv6 host "zz")"},
      {"https://[1.2.3.4]/", R"(parse "https://[1.2.3.4]/": invalid IPv6 host "1.2.3.4")"},
      {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      // An error before the fragment quotes the text before "#", one in it the whole.
      {"https://h/%zz#f", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://h/x#%zz", R"(parse "https://h/x#%zz": invalid URL escape "%zz")"},
      {"https://h/x#a\x01", R"(parse "https://h/x#a\x01": invalid control character in URL)"},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parseUrl(c.input);
    ASSERT_FALSE(url.has_value()) << url->toString();
    EXPECT_EQ(url.error().text, c.output);
  }
}

// Every alphanumeric run of two or more characters of the password: none may
// show anywhere in a message (":Zq9" in a reason is as bad as the whole).
void expectNoPieceOf(const std::string& password, const std::string& text) {
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  for (std::size_t i = 0; i < password.size();) {
    std::size_t j = i;
    while (j < password.size() && std::isalnum(static_cast<unsigned char>(password[j]))) ++j;
    if (j - i >= 2) {
      EXPECT_EQ(text.find(password.substr(i, j - i)), std::string::npos) << text;
    }
    i = j > i ? j : i + 1;
  }
}

// Passwords as people write them: tokens hold "/" and "+", and "?", "#",
// "@", ":", "%" and spaces are all typed unescaped by mistake.
const std::string kPasswords[] = {
    "Zq9/xK7w",  "Zq9?xK7w",  "Zq9#xK7w", "Zq9@xK7w",   "Zq9:xK7w",    "Zq9%xK7w", "Zq9 xK7w",
    "Zq9//xK7w", "Zq9%zzK7w", "Zq9%",
    "Zq9\rK7w\r",  // a line read from a CRLF file
    "/?#@:% Zq9", "Zq9%41xK7w",
};

TEST(UrlTest, NeverShowsAPasswordWhetherTheUrlParsesOrNot) {
  const std::string appended = "/api/v1/transparency/log?after=0&limit=1000";
  for (const std::string& password : kPasswords) {
    const std::string texts[] = {
        "http://alice:" + password + "@127.0.0.1:1" + appended,        // a -log value
        "http://alice:" + password + "@127.0.0.1:1/base/" + appended,  // with a path prefix
        "https://alice:" + password + "@[::1]:1" + appended,
        "http:alice:" + password + "@127.0.0.1:1" + appended,          // no "//"
        "//alice:" + password + "@127.0.0.1:1/next",                   // a Location without scheme
        "http://alice:" + password + "@127.0.0.1:bad" + appended,      // and another fault
        "http://alice:" + password + "@127.0.0.1:1/%zz" + appended,
    };
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      expectNoPieceOf(password, redactPassword(text));
      const auto url = parseUrl(text);
      if (url) {
        expectNoPieceOf(password, url->redacted());
      } else {
        expectNoPieceOf(password, url.error().text);
      }
    }
  }
}

TEST(UrlTest, ShowsAPasswordAsStarsInTextsThatDoNotParse) {
  const Written cases[] = {
      // The user info of a text that does not parse ends at its last "@".
      {"http://alice:Zq9/xK+w@127.0.0.1:1/api/v1/transparency/log?after=0&limit=1000",
       R"(parse "http://alice:***@127.0.0.1:1/api/v1/transparency/log?after=0&limit=1000": invalid userinfo)"},
      {"http://alice:Zq9#xK+w@127.0.0.1:1/api/v1/transparency/log?after=0&limit=1000",
       R"(parse "http://alice:***@127.0.0.1:1/api/v1/transparency/log?after=0&limit=1000": invalid userinfo)"},
      {"http://alice:a?b@h/x", R"(parse "http://alice:***@h/x": invalid userinfo)"},
      {"http://alice:a//b@h/x", R"(parse "http://alice:***@h/x": invalid userinfo)"},
      {"http://alice:50%off@h/x", R"(parse "http://alice:***@h/x": invalid URL escape in password)"},
      {"http://alice:50%@h/x", R"(parse "http://alice:***@h/x": invalid URL escape in password)"},
      {"http://alice:a\rb@h/x", R"(parse "http://alice:***@h/x": invalid control character in URL)"},
      // Another fault is reported as it is, the password still hidden.
      {"http://alice:Zq9/x@h:bad/x", R"(parse "http://alice:***@h:bad/x": invalid port ":bad" after host)"},
      {"http://alice:Zq9#x@h/%zz", R"(parse "http://alice:***@h/%zz": invalid URL escape "%zz")"},
      // A name is no secret; the name ends at the first ":".
      {"http://al%zz:pw@h/", R"(parse "http://al%zz:***@h/": invalid URL escape "%zz")"},
      {"http://al ice@h/", R"(parse "http://al ice@h/": invalid userinfo)"},
      {"http://a:b:c d@h/", R"(parse "http://a:***@h/": invalid userinfo)"},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parseUrl(c.input);
    ASSERT_FALSE(url.has_value()) << url->toString();
    EXPECT_EQ(url.error().text, c.output);
  }
}

TEST(UrlTest, RedactsTheTextOfALocation) {
  const Written cases[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"https://u@h/x", "https://u@h/x"},
      // A text that parses: only its authority holds user info.
      {"https://h:8443/x?mail=a@b", "https://h:8443/x?mail=a@b"},
      {"https://u:p@h:8443/x?mail=a:b@c", "https://u:***@h:8443/x?mail=a:b@c"},
      // One that does not: up to its last "@".
      {"https://u:Zq9/x@h/%zz", "https://u:***@h/%zz"},
      {"https://u:Zq9#x@h:1/", "https://u:***@h:1/"},
      {"//u:Zq9?x@h/", "//u:***@h/"},
      {"http:u:pw@h/x", "http:u:***@h/x"},
      {"/relative/a:b@c", "/relative/a:b@c"},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redactPassword(c.input), c.output);
  }
  // A URL without "//" keeps its user info in the opaque part.
  const auto opaque = parseUrl("http:alice:s3cret@127.0.0.1:1/x");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->redacted(), "http:alice:***@127.0.0.1:1/x");
  EXPECT_EQ(opaque->toString(), "http:alice:s3cret@127.0.0.1:1/x");
}

}  // namespace
}  // namespace tve::http
