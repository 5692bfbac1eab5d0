#include "http/url.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tve::http
