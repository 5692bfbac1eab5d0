#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tve::http {
namespace {

const std::string P = "http://127.0.0.1:18888";
const std::string Q = "http://127.0.0.2:3128";
const std::string kCgi = "CGI";
const std::string kDirect = "";

struct Case {
  std::map<std::string, std::string> env;
  std::string url;
  std::string want;  // proxy URL, kDirect, or kCgi for the refusal
};

std::string decide(const Case& c) {
  const auto url = parseUrl(c.url);
  EXPECT_TRUE(url.has_value());
  const EnvLookup env = [&](const char* name) {
    const auto it = c.env.find(name);
    return it == c.env.end() ? std::string() : it->second;
  };
  const auto proxy = proxyFor(*url, env);
  if (!proxy) {
    if (proxy.error().text == "refusing to use HTTP_PROXY value in CGI environment") return kCgi;
    return "error: " + proxy.error().text;
  }
  return *proxy;
}

TEST(ProxyTest, DecidesPerRequest) {
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", P}, {"http_proxy", Q}}, "http://example.test/", P},
      {{{"HTTP_PROXY", ""}, {"http_proxy", Q}}, "http://example.test/", Q},
      {{{"HTTPS_PROXY", "127.0.0.1:18888"}}, "https://example.test/", "http://127.0.0.1:18888"},
      {{{"https_proxy", P}}, "https://example.test/", P},
      {{{"HTTP_PROXY", P}}, "https://example.test/", kDirect},
      {{{"HTTPS_PROXY", P}}, "http://example.test/", kDirect},
      {{{"HTTP_PROXY", P}}, "http://localhost:18080/", kDirect},
      {{{"HTTP_PROXY", P}}, "http://127.9.9.9/", kDirect},
      {{{"HTTP_PROXY", P}}, "http://[::1]:18080/", kDirect},
      {{{"HTTP_PROXY", P}}, "http://LOCALHOST:18080/", P},
      {{{"HTTP_PROXY", P}}, "http://0.0.0.0/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.test"}}, "http://example.test/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.test"}}, "http://a.example.test/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*.example.test"}}, "http://example.test/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*.example.test"}}, "http://a.example.test/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.test"}}, "http://a.example.test/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "xample.test"}}, "http://example.test/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "Example.TEST"}}, "http://EXAMPLE.test/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.test:8080"}}, "http://example.test/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.test:8080"}}, "http://example.test:8080/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.1.2.3:80"}}, "http://10.1.2.3/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.1.2.3:81"}}, "http://10.1.2.3/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.200.1.1/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "[2001:db8::1]:80"}}, "http://[2001:db8::1]/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", " a.test , example.test "}}, "http://example.test/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "a.test"}, {"no_proxy", "example.test"}}, "http://example.test/", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ""}, {"no_proxy", "example.test"}}, "http://example.test/", kDirect},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*"}}, "http://example.test/", kDirect},
      {{{"http_proxy", P}, {"REQUEST_METHOD", "GET"}}, "http://example.test/", kCgi},
      {{{"HTTP_PROXY", P}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "example.test"}}, "http://example.test/", kCgi},
      {{{"HTTP_PROXY", P}, {"REQUEST_METHOD", "GET"}}, "http://localhost/", kCgi},
      {{{"HTTP_PROXY", P}, {"REQUEST_METHOD", ""}}, "http://example.test/", P},
      {{{"HTTPS_PROXY", P}, {"REQUEST_METHOD", "GET"}}, "https://example.test/", P},
      {{{"REQUEST_METHOD", "GET"}}, "http://example.test/", kDirect},
      {{{"ALL_PROXY", P}, {"all_proxy", P}}, "http://example.test/", kDirect},
      {{{"HTTP_PROXY", "proxy.test:3128"}}, "http://example.test/", "http://proxy.test:3128"},
      {{{"HTTP_PROXY", "socks5://127.0.0.1:1080"}}, "http://example.test/", "socks5h://127.0.0.1:1080"},
      {{{"HTTP_PROXY", "http://u:p@127.0.0.1:3128"}}, "http://example.test/", "http://u:p@127.0.0.1:3128"},
      {{{"HTTP_PROXY", P}}, "ftp://example.test/", kDirect},
  };
  for (const Case& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    SCOPED_TRACE(env + c.url);
    EXPECT_EQ(decide(c), c.want);
  }
}

// A set value that cannot be used fails the request: going direct would skip
// the proxy that the operator asked for (and resolve names, send credentials
// where the proxy should).
TEST(ProxyTest, RefusesAValueThatCannotBeUsed) {
  const std::string https = "https://example.test/";
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "http://u:50%off@127.0.0.1:3128"}}, https,
       R"(error: invalid proxy address "http://u:***@127.0.0.1:3128": invalid URL escape in password)"},
      {{{"HTTPS_PROXY", "u:50%off@127.0.0.1:3128"}}, https,
       R"(error: invalid proxy address "u:***@127.0.0.1:3128": invalid URL escape in password)"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:3128\r"}}, https,
       R"(error: invalid proxy address "http://127.0.0.1:3128\r": invalid control character in URL)"},
      {{{"HTTPS_PROXY", "127.0.0.1:3128\n"}}, https,
       R"(error: invalid proxy address "127.0.0.1:3128\n": invalid control character in URL)"},
      {{{"HTTPS_PROXY", "127.0.0.1:3128%"}}, https,
       R"(error: invalid proxy address "127.0.0.1:3128%": invalid port ":3128%" after host)"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:3128/%"}}, https,
       R"(error: invalid proxy address "http://127.0.0.1:3128/%": invalid URL escape "%")"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:31x8"}}, https,
       R"(error: invalid proxy address "http://127.0.0.1:31x8": invalid port ":31x8" after host)"},
      {{{"HTTPS_PROXY", "http://"}}, https, R"(error: invalid proxy address "http://": missing host)"},
      {{{"HTTPS_PROXY", "http://:3128"}}, https, R"(error: invalid proxy address "http://:3128": missing host)"},
      {{{"HTTPS_PROXY", "socks5://u:p#w@127.0.0.1:1080"}}, https,
       R"(error: invalid proxy address "socks5://u:***@127.0.0.1:1080": invalid userinfo)"},
      // What this parser takes but libcurl would refuse, quoting the password.
      {{{"HTTPS_PROXY", "http://u:pw@127.0.0.1:99999"}}, https,
       R"(error: invalid proxy address "http://u:***@127.0.0.1:99999": Port number was not a decimal number between 0 and 65535)"},
      // The variable is chosen by the scheme first, upper case first.
      {{{"HTTPS_PROXY", "127.0.0.1:3128%"}, {"https_proxy", P}}, https,
       R"(error: invalid proxy address "127.0.0.1:3128%": invalid port ":3128%" after host)"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "127.0.0.1:3128%"}}, https,
       R"(error: invalid proxy address "127.0.0.1:3128%": invalid port ":3128%" after host)"},
      {{{"HTTP_PROXY", "127.0.0.1:3128%"}}, https, kDirect},
      {{{"HTTP_PROXY", "127.0.0.1:3128%"}}, "http://example.test/",
       R"(error: invalid proxy address "127.0.0.1:3128%": invalid port ":3128%" after host)"},
      // Exempt hosts go direct, and inside CGI an http request is refused.
      {{{"HTTPS_PROXY", "127.0.0.1:3128%"}}, "https://localhost/", kDirect},
      {{{"HTTPS_PROXY", "127.0.0.1:3128%"}}, "https://127.0.0.1/", kDirect},
      {{{"HTTPS_PROXY", "127.0.0.1:3128%"}, {"NO_PROXY", "example.test"}}, https, kDirect},
      {{{"HTTP_PROXY", "127.0.0.1:3128%"}, {"REQUEST_METHOD", "GET"}}, "http://example.test/", kCgi},
      // An empty value is unset.
      {{{"HTTPS_PROXY", ""}}, https, kDirect},
      // A value that parses with a scheme the client does not speak is still
      // taken as a host:port (and fails to connect, as before).
      {{{"HTTPS_PROXY", "ftp://127.0.0.1:21"}}, https, "http://ftp://127.0.0.1:21"},
  };
  for (const Case& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    SCOPED_TRACE(env + c.url);
    EXPECT_EQ(decide(c), c.want);
  }
}

}  // namespace
}  // namespace tve::http
