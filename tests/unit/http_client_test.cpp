#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "http/certs.h"

namespace tve::http {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that answers each request with the next answer
// of its script, over as many connections as the client opens.
class ScriptedServer {
 public:
  enum class Then { Keep, Close, Hold };  // after sending: keep the connection, close it, or go silent
  struct Answer {
    std::string bytes;
    Then then = Then::Keep;
  };

  ScriptedServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }

  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  void start(std::vector<Answer> answers) {
    answers_ = std::move(answers);
    thread_ = std::thread([this] { run(); });
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  // Waits until fd is readable; false when the server is stopping.
  bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void run() {
    std::size_t next = 0;
    while (waitReadable(listener_)) {
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      std::string pending;
      bool open = true;
      while (open) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          char buf[4096];
          const ssize_t n = waitReadable(conn) ? recv(conn, buf, sizeof buf, 0) : 0;
          if (n <= 0) {
            open = false;
            break;
          }
          pending.append(buf, static_cast<std::size_t>(n));
        }
        if (!open) break;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(pending.substr(0, end + 4));
        }
        pending.erase(0, end + 4);
        if (next == answers_.size()) break;
        const Answer& a = answers_[next++];
        send(conn, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
        if (a.then == Then::Close) break;
        if (a.then == Then::Hold) {
          char buf[256];
          while (waitReadable(conn) && recv(conn, buf, sizeof buf, 0) > 0) {
          }
          break;
        }
      }
      close(conn);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<Answer> answers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

std::string redirect(int status, const std::string& location) {
  return answer(status, "Location: " + location + "\r\n", "");
}

std::optional<std::string> headerOf(const std::string& request, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = request.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  return request.substr(from, request.find("\r\n", from) - from);
}

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Url url(const std::string& text) {
  auto parsed = parseUrl(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Url{});
}

// No variable set: the tests never depend on the machine's environment.
ClientOptions quietEnv(ClientOptions options = {}) {
  options.env = [](const char*) { return std::string(); };
  return options;
}

// Sets a variable of the process for one test and puts the old value back.
class ProcessEnv {
 public:
  ProcessEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ProcessEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, SendsItsOwnHeadersAndReusesTheConnection) {
  ScriptedServer server;
  server.start({{answer(200, "", "first")}, {answer(404, "", "not\nhere")}});
  Client client(quietEnv());
  auto first = client.get(url(server.base() + "/a/../b%2f c?q=%20"));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "first");
  auto second = client.get(url(server.base() + "/x"));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "not\nhere");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& r = requests[0];
  // The path as the URL writer made it: ".." kept, written anew around the space.
  EXPECT_TRUE(r.starts_with("GET /a/../b/%20c?q=%20 HTTP/1.1\r\n")) << r;
  EXPECT_EQ(headerOf(r, "User-Agent"), std::string(build::userAgent));
  EXPECT_EQ(headerOf(r, "Accept-Encoding"), "gzip");
  EXPECT_EQ(headerOf(r, "Accept"), std::nullopt);
  EXPECT_EQ(headerOf(r, "Authorization"), std::nullopt);
  EXPECT_EQ(headerOf(r, "Referer"), std::nullopt);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, DecodesGzipOnly) {
  const std::string text = "{\"entries\":[]}";
  const std::string packed = gzip(text);
  struct Case {
    std::string name, headers, body, want;
  };
  const Case cases[] = {
      {"gzip", "Content-Encoding: gzip\r\n", packed, text},
      {"gzip in capitals", "Content-Encoding: GZIP\r\n", packed, text},
      {"two gzip members", "Content-Encoding: gzip\r\n", packed + gzip("+more"), text + "+more"},
      {"deflate is passed on", "Content-Encoding: deflate\r\n", "raw bytes", "raw bytes"},
      {"no encoding", "", packed, packed},
      {"broken gzip ends the body", "Content-Encoding: gzip\r\n", "not gzip at all", ""},
      {"cut gzip keeps what was decoded", "Content-Encoding: gzip\r\n", packed + "junk", text},
  };
  std::vector<ScriptedServer::Answer> answers;
  for (const Case& c : cases) answers.push_back({answer(200, c.headers, c.body)});
  ScriptedServer server;
  server.start(answers);
  Client client(quietEnv());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client.get(url(server.base() + "/"));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.want);
  }
}

TEST(HttpClientTest, FollowsRedirectsSendingEachUrlsOwnUserInfo) {
  ScriptedServer server;
  server.start({
      {redirect(302, "/two")},                                // relative: keeps u:p
      {redirect(301, server.base() + "/three")},              // absolute, same host, no user info
      {redirect(307, "http://v:w@" + server.hostPort() + "/four")},
      {answer(200, "", "done")},
  });
  Client client(quietEnv());
  auto response = client.get(url("http://u:p@" + server.hostPort() + "/one"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "done");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[1].starts_with("GET /two "));
  EXPECT_EQ(headerOf(requests[0], "Authorization"), "Basic dTpw");
  EXPECT_EQ(headerOf(requests[1], "Authorization"), "Basic dTpw");
  EXPECT_EQ(headerOf(requests[2], "Authorization"), std::nullopt);
  EXPECT_EQ(headerOf(requests[3], "Authorization"), "Basic djp3");
}

TEST(HttpClientTest, StopsAfterTenRequests) {
  ScriptedServer server;
  std::vector<ScriptedServer::Answer> answers;
  for (int i = 1; i < 10; ++i) answers.push_back({redirect(302, "/r" + std::to_string(i))});
  answers.push_back({redirect(308, "http://u:secret@elsewhere.test/r10")});
  server.start(answers);
  Client client(quietEnv());
  auto response = client.get(url(server.base() + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, R"(Get "http://u:***@elsewhere.test/r10": stopped after 10 redirects)");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(HttpClientTest, TakesOtherAnswersAsFinal) {
  struct Case {
    std::string bytes;
    long status;
  };
  const Case cases[] = {
      {redirect(300, "/x"), 300},
      {redirect(304, "/x"), 304},
      {answer(302, "", "no location"), 302},
      {answer(301, "Location: \r\n", ""), 301},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.start({{c.bytes}});
    Client client(quietEnv());
    auto response = client.get(url(server.base() + "/"));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpClientTest, ReportsABadLocation) {
  ScriptedServer server;
  server.start({{redirect(302, "/%zz")}});
  Client client(quietEnv());
  auto response = client.get(url("http://u:p@" + server.hostPort() + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"http://u:***@" + server.hostPort() +
                                       R"(/": failed to parse Location header "/%zz": parse "/%zz": invalid URL escape "%zz")");
}

TEST(HttpClientTest, EndsTheBodyWhereTheConnectionDropped) {
  ScriptedServer server;
  server.start({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"entries\":[{\"id\":1", ScriptedServer::Then::Close}});
  Client client(quietEnv());
  auto response = client.get(url(server.base() + "/"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"entries\":[{\"id\":1");
}

// Records what a body watcher is shown.
struct RecordingWatcher : BodyWatcher {
  std::string log;
  const char* data = nullptr;
  std::size_t size = 0;
  void begin(const char* d) override {
    log += "begin ";
    data = d;
    size = 0;
  }
  void grew(std::size_t n) override {
    if (n <= size) log += "shrank ";
    size = n;
  }
  void end() override { log += "end " + std::to_string(size); }
};

// Only the body of a 200 answer that announced its length and is not gzip is
// shown, in place, up to where it ended.
TEST(HttpClientTest, ShowsAWatcherThePlainBodyOfA200) {
  const std::string page(100000, 'p');
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Answer> answers;
    std::string log;
  };
  const Case cases[] = {
      {"announced", {{answer(200, "", page)}}, "begin end 100000"},
      {"redirect, then announced", {{answer(302, "Location: /b\r\n", "moved")}, {answer(200, "", "{}")}}, "begin end 2"},
      {"cut short", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"entries\"", ScriptedServer::Then::Close}},
       "begin end 10"},
      {"gzip", {{answer(200, "Content-Encoding: gzip\r\n", gzip(page))}}, ""},
      {"not 200", {{answer(404, "", "missing")}}, ""},
      {"empty", {{answer(200, "", "")}}, ""},
      {"length not announced", {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", ScriptedServer::Then::Close}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.start(c.answers);
    Client client(quietEnv());
    RecordingWatcher watcher;
    std::string body;
    auto status = client.get(url(server.base() + "/a"), body, &watcher);
    ASSERT_TRUE(status.has_value()) << status.error().text;
    EXPECT_EQ(watcher.log, c.log);
    if (!c.log.empty()) EXPECT_EQ(watcher.data, body.data());
  }
}

TEST(HttpClientTest, BoundsTheBodySize) {
  ScriptedServer server;
  const std::string body(3 << 20, 'x');
  server.start({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}});
  ClientOptions options;
  options.maxBodyBytes = std::size_t{2} << 20;
  Client client(quietEnv(options));
  auto response = client.get(url(server.base() + "/big"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"" + server.base() + "/big\": response body larger than 2 MiB");
}

TEST(HttpClientTest, FailsWhenTheConnectionDropsBeforeTheHeaders) {
  ScriptedServer server;
  server.start({{"HTTP/1.1 200 OK\r\nContent-Le", ScriptedServer::Then::Close}});
  Client client(quietEnv());
  auto response = client.get(url("http://u:p@" + server.hostPort() + "/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"http://u:***@" + server.hostPort() +
                                       "/x\": connection closed before the end of the response headers");
}

TEST(HttpClientTest, BoundsASilentServer) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  struct Case {
    std::string name;
    ClientOptions options;
    std::string bytes;
    std::string error;  // "" when the answer is the partial body
  };
  const Case cases[] = {
      {"stall before headers", {.stallLimit = 1000ms}, "", "no data received for 1000 milliseconds"},
      {"stall in the body", {.stallLimit = 1000ms}, head, ""},
      {"time limit before headers", {.requestLimit = 1000ms}, "", "Operation timed out after"},
      {"time limit in the body", {.requestLimit = 1000ms}, head, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.start({{c.bytes, ScriptedServer::Then::Hold}});
    Client client(quietEnv(c.options));
    auto response = client.get(url(server.base() + "/"));
    if (c.error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "partial");
    } else {
      ASSERT_FALSE(response.has_value());
      const std::string prefix = "Get \"" + server.base() + "/\": ";
      EXPECT_TRUE(response.error().text.starts_with(prefix + c.error)) << response.error().text;
    }
  }
}

TEST(HttpClientTest, RefusesOtherSchemesAndHostlessUrls) {
  Client client(quietEnv());
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://h/x", R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {"file:///etc/hosts", R"(Get "file:///etc/hosts": unsupported protocol scheme "file")"},
      {"//h/x", R"(Get "//h/x": unsupported protocol scheme "")"},
      {"http:///x", R"(Get "http:///x": no Host in request URL)"},
  };
  for (const auto& [input, error] : cases) {
    auto response = client.get(url(input));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text, error);
  }
}

TEST(HttpClientTest, UsesOnlyItsOwnProxyDecision) {
  ScriptedServer proxy;
  proxy.start({{answer(200, "", "via proxy")}});
  // libcurl itself would read these; the decision below must win.
  ProcessEnv noProxy("NO_PROXY", "*");
  ProcessEnv allProxy("ALL_PROXY", "http://127.0.0.1:9");
  ClientOptions options;
  options.env = [&](const char* name) { return std::string(name) == "HTTP_PROXY" ? proxy.base() : std::string(); };
  Client client(options);
  auto response = client.get(url("http://example.test/x"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://example.test/x HTTP/1.1\r\n")) << proxy.requests()[0];

  // Loopback goes direct, whatever the process environment says.
  ScriptedServer origin;
  origin.start({{answer(200, "", "direct")}});
  ProcessEnv httpProxy("http_proxy", "http://127.0.0.1:9");
  auto direct = client.get(url(origin.base() + "/"));
  ASSERT_TRUE(direct.has_value()) << direct.error().text;
  EXPECT_EQ(direct->body, "direct");
}

TEST(HttpClientTest, RefusesHttpProxyInCgi) {
  ClientOptions options;
  options.env = [](const char* name) {
    const std::string n = name;
    return n == "HTTP_PROXY" ? "http://127.0.0.1:9" : n == "REQUEST_METHOD" ? "GET" : "";
  };
  Client client(options);
  auto response = client.get(url("http://u:p@localhost/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, R"(Get "http://u:***@localhost/": refusing to use HTTP_PROXY value in CGI environment)");
}

// Two self-signed test roots.
const std::string kRootOne = R"(-----BEGIN CERTIFICATE-----
MIIBiDCCAS2gAwIBAgIULYnLWvzcvlKrBoZQWD1HGpP8UjQwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNdGVzdCByb290IG9uZTAgFw0yNjEyMTUwNjU1MTlaGA8yMTI2
MTEyMTA2NTUxOVowGDEWMBQGA1UEAwwNdGVzdCByb290IG9uZTBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABFfyqqwZqPvVn0VjYkuzMb9Zqu1LD3zZTHeMwVX9bu+O
EcOsEEKPTEOFEbdBWHUwI5ICv7+THKqnpRfo7K8vgrmjUzBRMB0GA1UdDgQWBBTB
X+iLzLDrG1Ca7pBDgnIk9PTijjAfBgNVHSMEGDAWgBTBX+iLzLDrG1Ca7pBDgnIk
9PTijjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCttwpgS+/s
p+hYlSJp/TBBzBiBlGx/vTa6vpCYGZE8ywIhAK8rXyCK/WJrw+U/xSIj1Y1OZx6F
0WsIO7K/tYu6fQ5z
-----END CERTIFICATE-----
)";
const std::string kRootTwo = R"(-----BEGIN CERTIFICATE-----
MIIBiDCCAS2gAwIBAgIUG7JMqaSpkrDbLwZVWn1BiPBlYiEwCgYIKoZIzj0EAwIw
GDEWMBQGA1UEAwwNdGVzdCByb290IHR3bzAgFw0yNjEyMTUwNjU1MTlaGA8yMTI2
MTEyMTA2NTUxOVowGDEWMBQGA1UEAwwNdGVzdCByb290IHR3bzBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABGwuoTOkEkpfyLu9kuE9GDzC+kDLXOjl3+ooPrg1OA9E
vaZrNz5mcmECNbcg6RVA9W5j6mkSa3YgZ2TUNRC7UdGjUzBRMB0GA1UdDgQWBBSa
VXpW7s+bEm+xk36N+A9U/WQW+DAfBgNVHSMEGDAWgBSaVXpW7s+bEm+xk36N+A9U
/WQW+DAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQDKiP4V/DXz
FWyBQjaIoWhKBEVqGY7ntc1x5koBBGlTpwIhAOh195uyBf3+CQIgps8QCnoOEX3U
oQ4GSVIvdWUNx4hP
-----END CERTIFICATE-----
)";

class TrustedRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tve-roots-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "default");
    std::filesystem::create_directories(dir_ / "plain");
    std::filesystem::create_directories(dir_ / "other");
    write("bundle.pem", kRootOne);
    write("default/ca.pem", kRootOne);
    // A directory of plain file names, with a file that is no certificate and
    // a damaged certificate beside the good one.
    write("plain/two.crt", "notes before\n" + kRootTwo + "notes after\n");
    write("plain/README", "not a certificate");
    std::string damaged = kRootOne;
    damaged[100] = '!';
    write("plain/damaged.pem", damaged);
    write("other/one.pem", kRootOne);
    // A directory with a subject-hash index, and a bundle repeating its root.
    std::filesystem::create_directories(dir_ / "indexed");
    write("indexed/one.pem", kRootOne);
    std::filesystem::create_symlink("one.pem", dir_ / "indexed" / "de47542c.0");
    write("indexed/bundle.crt", kRootOne + kRootTwo);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::optional<RootCertificates> found(std::map<std::string, std::string> vars) {
    const EnvLookup env = [&](const char* name) {
      const auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    return trustedRoots(env, path("bundle.pem"), path("default"));
  }
  // The certificates parsed up front.
  std::optional<std::string> roots(std::map<std::string, std::string> vars) {
    const auto roots = found(std::move(vars));
    if (!roots) return std::nullopt;
    return roots->pem();
  }

  std::filesystem::path dir_;
};

TEST_F(TrustedRootsTest, KeepsTheDefaultsWhenNothingIsSet) {
  EXPECT_EQ(roots({}), std::nullopt);
  EXPECT_EQ(roots({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}), std::nullopt);
}

TEST_F(TrustedRootsTest, EachVariableReplacesOnlyItsOwnDefault) {
  // SSL_CERT_DIR: its plain files (good certificates only) and the default file.
  EXPECT_EQ(roots({{"SSL_CERT_DIR", path("plain")}}), kRootOne + kRootTwo);
  // SSL_CERT_FILE: that file and the default directory.
  EXPECT_EQ(roots({{"SSL_CERT_FILE", path("plain/two.crt")}}), kRootTwo + kRootOne);
  // A missing file is passed over silently.
  EXPECT_EQ(roots({{"SSL_CERT_FILE", path("missing.pem")}, {"SSL_CERT_DIR", path("plain")}}), kRootTwo);
  // A ":"-separated list, missing entries skipped.
  EXPECT_EQ(roots({{"SSL_CERT_FILE", path("missing.pem")},
                   {"SSL_CERT_DIR", path("plain") + ":" + path("nowhere") + ":" + path("other")}}),
            kRootTwo + kRootOne);
}

TEST_F(TrustedRootsTest, LeavesIndexedFilesToTheDirectoryIndex) {
  // one.pem is reached through its hash-named link when a chain needs it; the
  // copies of it in the default file and in the bundle are not parsed, the
  // bundle's other root is.
  const auto indexed = found({{"SSL_CERT_DIR", path("indexed")}});
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->pem(), kRootTwo);
  EXPECT_EQ(indexed->indexedDirs(), std::vector<std::string>{path("indexed")});
  const auto plain = found({{"SSL_CERT_DIR", path("plain")}});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->indexedDirs().empty());
}

}  // namespace
}  // namespace tve::http
