#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "http/certs.h"
#include "tests/support/scripted_server.h"

namespace tve::http {
namespace {

using test_support::ScriptedServer;
using test_support::answer;

using namespace std::chrono_literals;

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
  if (options.userAgent.empty()) options.userAgent = build::userAgent;
  return options;
}

// An answer read whole.
struct Response {
  long status = 0;
  std::string body;
};

Result<Response> get(Client& client, const Url& target, const Limits& limits = {}) {
  auto status = client.send(target, limits);
  if (!status) return std::unexpected(status.error());
  auto body = client.body().whole();
  if (!body) return std::unexpected(body.error());
  return Response{*status, std::string(*body)};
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
  auto first = get(client, url(server.base() + "/a/../b%2f c?q=%20"));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "first");
  auto second = get(client, url(server.base() + "/x"));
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
    auto response = get(client, url(server.base() + "/"));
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
  auto response = get(client, url("http://u:p@" + server.hostPort() + "/one"));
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
  auto response = get(client, url(server.base() + "/"));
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
    auto response = get(client, url(server.base() + "/"));
    ASSERT_TRUE(response.has_value()) << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpClientTest, ReportsABadLocation) {
  ScriptedServer server;
  server.start({{redirect(302, "/%zz")}});
  Client client(quietEnv());
  auto response = get(client, url("http://u:p@" + server.hostPort() + "/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"http://u:***@" + server.hostPort() +
                                       R"(/": failed to parse Location header "/%zz": parse "/%zz": invalid URL escape "%zz")");
}

TEST(HttpClientTest, EndsTheBodyWhereTheConnectionDropped) {
  ScriptedServer server;
  server.start({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"entries\":[{\"id\":1", ScriptedServer::Then::Close}});
  Client client(quietEnv());
  auto response = get(client, url(server.base() + "/"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"entries\":[{\"id\":1");
}

// Reads a body the way the page reader does, while it arrives: asking for
// more than it has, `step` bytes at a time, and checking that what it saw
// never changed. Gives up after `giveUpAfter` bytes when that is not 0.
std::string readArriving(Body& body, std::size_t step, std::size_t giveUpAfter = 0) {
  std::string seen;
  std::size_t have = 0;
  for (;;) {
    const std::size_t there = body.waitBeyond(have);
    if (there <= have) break;
    have = std::min(there, have + step);
    seen.assign(body.data(), have);
    if (giveUpAfter != 0 && have >= giveUpAfter) break;
  }
  return seen;
}

// The body as it arrives is the body read whole, whatever the answer: every
// kind of body can be read while it arrives, and its bytes stay put.
TEST(HttpBodyTest, ReadWhileArrivingIsTheWholeBody) {
  const std::string page(300000, 'p');
  struct Case {
    std::string name;
    std::vector<ScriptedServer::Answer> answers;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"whole", {{answer(200, "", page)}}, 200, page},
      {"cut short", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"entries\"", ScriptedServer::Then::Close}},
       200, "{\"entries\""},
      {"redirect, then 200", {{answer(302, "Location: /b\r\n", "moved")}, {answer(200, "", "{}")}}, 200, "{}"},
      {"error status", {{answer(404, "", "missing")}}, 404, "missing"},
      {"gzip", {{answer(200, "Content-Encoding: gzip\r\n", gzip(page))}}, 200, page},
      {"empty", {{answer(200, "", "")}}, 200, ""},
      {"no length", {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + page, ScriptedServer::Then::Close}}, 200, page},
  };
  for (const Case& c : cases) {
    for (const std::size_t step : {std::size_t{1} << 20, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", steps of " + std::to_string(step));
      ScriptedServer server;
      server.start(c.answers);
      Client client(quietEnv());
      auto status = client.send(url(server.base() + "/a"));
      ASSERT_TRUE(status.has_value()) << status.error().text;
      EXPECT_EQ(*status, c.status);
      const char* data = client.body().data();
      EXPECT_EQ(readArriving(client.body(), step), c.body);
      auto whole = client.body().whole();
      ASSERT_TRUE(whole.has_value()) << whole.error().text;
      EXPECT_EQ(*whole, c.body);
      EXPECT_EQ(whole->data(), data);
    }
  }
}

// A reader that stops early (an error found in the first bytes) holds up
// nothing: the body is still read to its end, the next request reuses the
// connection, and a client going away mid-body ends at once.
TEST(HttpBodyTest, ReaderGivingUpEarly) {
  const std::string big(2 << 20, 'b');
  ScriptedServer server;
  server.start({{answer(200, "", big)}, {answer(200, "", "second")}, {answer(200, "", big)}});
  Client client(quietEnv());
  ASSERT_TRUE(client.send(url(server.base() + "/1")).has_value());
  EXPECT_EQ(readArriving(client.body(), 10, 10), big.substr(0, 10));
  auto second = get(client, url(server.base() + "/2"));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 2u);

  ASSERT_TRUE(client.send(url(server.base() + "/3")).has_value());
  EXPECT_EQ(readArriving(client.body(), 10, 10), big.substr(0, 10));
  // The client is destroyed here, its transfer possibly still running.
}

// A body over the bound fails the transfer after its headers: the reader has
// seen only bytes within the bound, and whole() says why it ended.
TEST(HttpBodyTest, OverTheBoundEndsWithAnError) {
  const std::string body(3 << 20, 'x');
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "gzip" : "plain");
    ScriptedServer server;
    server.start({{answer(200, packed ? "Content-Encoding: gzip\r\n" : "", packed ? gzip(body) : body)}});
    ClientOptions options;
    options.maxBodyBytes = std::size_t{2} << 20;
    Client client(quietEnv(options));
    auto status = client.send(url(server.base() + "/big"));
    ASSERT_TRUE(status.has_value()) << status.error().text;
    EXPECT_LE(readArriving(client.body(), 4096).size(), options.maxBodyBytes);
    auto whole = client.body().whole();
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().text, "Get \"" + server.base() + "/big\": response body larger than 2 MiB");
  }
}

TEST(HttpClientTest, BoundsTheBodySize) {
  ScriptedServer server;
  const std::string body(3 << 20, 'x');
  server.start({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}});
  ClientOptions options;
  options.maxBodyBytes = std::size_t{2} << 20;
  Client client(quietEnv(options));
  auto response = get(client, url(server.base() + "/big"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"" + server.base() + "/big\": response body larger than 2 MiB");
}

TEST(HttpClientTest, FailsWhenTheConnectionDropsBeforeTheHeaders) {
  ScriptedServer server;
  server.start({{"HTTP/1.1 200 OK\r\nContent-Le", ScriptedServer::Then::Close}});
  Client client(quietEnv());
  auto response = get(client, url("http://u:p@" + server.hostPort() + "/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"http://u:***@" + server.hostPort() +
                                       "/x\": connection closed before the end of the response headers");
}

TEST(HttpClientTest, BoundsASilentServer) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  struct Case {
    std::string name;
    Limits limits;
    std::string bytes;
    std::string error;  // "" when the answer is the partial body
  };
  const Case cases[] = {
      {"stall before headers", {.stall = 1000ms}, "", "no data received for 1000 milliseconds"},
      {"stall in the body", {.stall = 1000ms}, head, ""},
      {"time limit before headers", {.overall = 1000ms}, "", "Operation timed out after"},
      {"time limit in the body", {.overall = 1000ms}, head, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.start({{c.bytes, ScriptedServer::Then::Hold}});
    Client client(quietEnv());
    auto response = get(client, url(server.base() + "/"), c.limits);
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

// A trickle holds a request without an overall limit no longer than the slow
// window: under 1 byte a second on average over the window, headers
// included, cuts it (an error before the headers are complete, the end of the
// body after); a body really arriving, however long it takes, is not cut.
TEST(HttpClientTest, CutsATrickle) {
  const Limits limits{.slowWindow = 3000ms};
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n";
  struct Case {
    std::string name;
    ScriptedServer::Answer answer;
    std::string error;  // "" when the answer is the body below
    std::string body;
  };
  const Case cases[] = {
      {"trickle in the headers", {"HTTP/1.1 200 OK\r\n", ScriptedServer::Then::Hold, "X-Slow: aaaaaaaa", 2000ms},
       "less than 1 byte per second received over the last 3000 milliseconds", ""},
      {"trickle in the body", {head + "{\"keys\"", ScriptedServer::Then::Hold, ":[]}    ", 5000ms}, "", "{\"keys\""},
      {"slow but arriving", {head + "{\"keys\":[]}", ScriptedServer::Then::Keep, std::string(28, ' '), 150ms}, "",
       "{\"keys\":[]}" + std::string(28, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.start({c.answer});
    Client client(quietEnv());
    auto response = get(client, url(server.base() + "/keys"), limits);
    if (c.error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, c.body);
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().text, "Get \"" + server.base() + "/keys\": " + c.error);
    }
  }
}

// The work given for the waits runs on the caller's thread while an answer is
// on its way, and no longer once taken back.
TEST(HttpClientTest, WorksWhileWaitingForTheNetwork) {
  ScriptedServer server;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  server.start({{head + "ab", ScriptedServer::Then::Keep, "cdef", 30ms}, {answer(200, "", "second")}});
  Client client(quietEnv());
  const auto caller = std::this_thread::get_id();
  int calls = 0;
  bool elsewhere = false;
  client.whileWaiting([&] {
    ++calls;
    elsewhere |= std::this_thread::get_id() != caller;
  });
  auto first = get(client, url(server.base() + "/slow"));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->body, "abcdef");
  EXPECT_GE(calls, 4);  // at least one wait for each trickled byte
  EXPECT_FALSE(elsewhere);

  client.whileWaiting(nullptr);
  const int before = calls;
  auto second = get(client, url(server.base() + "/second"));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(calls, before);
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
    auto response = get(client, url(input));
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
  auto response = get(client, url("http://example.test/x"));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://example.test/x HTTP/1.1\r\n")) << proxy.requests()[0];

  // Loopback goes direct, whatever the process environment says.
  ScriptedServer origin;
  origin.start({{answer(200, "", "direct")}});
  ProcessEnv httpProxy("http_proxy", "http://127.0.0.1:9");
  auto direct = get(client, url(origin.base() + "/"));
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
  auto response = get(client, url("http://u:p@localhost/"));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, R"(Get "http://u:***@localhost/": refusing to use HTTP_PROXY value in CGI environment)");
}

// A loopback TLS server (HTTP/1.1, no ALPN) that answers every request with
// "served", then closes: the origin or an https proxy of the tests below.
class TlsServer {
 public:
  TlsServer(const std::string& certFile, const std::string& keyFile) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "cannot load " << certFile;
    }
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
    thread_ = std::thread([this] { run(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void run() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      timeval limit{5, 0};
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        int n;
        while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nserved";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(conn);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two throwaway CAs, each with a certificate for 127.0.0.1, made with the
// openssl tool; and what a client holding only `roots` answers.
class TlsRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tve-tls-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "empty");
    std::ofstream(dir_ / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    for (const std::string ca : {"system", "chosen"}) {
      const std::string d = dir_.string() + "/";
      const std::string script =
          "set -e; cd '" + d + "'; "
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca +
          "-ca.key -out " + ca + "-ca.pem -subj '/CN=" + ca + " test CA' -days 2; "
          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca + ".key -out " + ca +
          ".csr -subj /CN=127.0.0.1; "
          "openssl x509 -req -in " + ca + ".csr -CA " + ca + "-ca.pem -CAkey " + ca + "-ca.key -CAcreateserial -out " +
          ca + ".pem -days 2 -extfile san.ext";
      ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl could not make " << ca;
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs check in a child process whose view of the file system has `over`
  // bind-mounted on `target` (the system's default roots), and gives its exit
  // status (77: no mount namespace here). The child gets 20 s: a blocked
  // child is killed and counts as failed. Call it with no thread of the test's
  // own running: the child starts what it needs.
  static int inMountNamespace(const std::string& over, const std::string& target, const std::function<bool()>& check) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(over.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        _exit(77);
      }
      _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static std::string defaultRoots(CURLINFO which) {
    CURL* h = curl_easy_init();
    char* value = nullptr;
    curl_easy_getinfo(h, which, &value);
    std::string out = value ? value : "";
    curl_easy_cleanup(h);
    return out;
  }

  // A GET through a client that reads only these variables.
  static Result<Response> fetch(const std::string& target, std::map<std::string, std::string> vars) {
    ClientOptions options;
    options.env = [vars](const char* name) {
      const auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    Client client(options);
    return get(client, url(target), {.overall = 10000ms});
  }

  std::filesystem::path dir_;
};

// The TLS connection to an https proxy trusts exactly the log's roots: with
// SSL_CERT_FILE and SSL_CERT_DIR set, a proxy whose certificate chains only
// to a root of the system's bundle is refused, and one whose root is in
// SSL_CERT_FILE is used.
TEST_F(TlsRootsTest, AnHttpsProxyTrustsOnlyTheLogsRoots) {
  const auto through = [&](const TlsServer& proxy, bool setRoots) {
    std::map<std::string, std::string> vars{{"HTTP_PROXY", "https://127.0.0.1:" + std::to_string(proxy.port())}};
    if (setRoots) {
      vars["SSL_CERT_FILE"] = path("chosen-ca.pem");
      vars["SSL_CERT_DIR"] = path("empty");
    }
    return fetch("http://log.example.test/x", vars);
  };
  {
    TlsServer chosen(path("chosen.pem"), path("chosen.key"));
    auto viaChosen = through(chosen, true);
    ASSERT_TRUE(viaChosen.has_value()) << viaChosen.error().text;
    EXPECT_EQ(viaChosen->body, "served");
  }

  if (geteuid() != 0) GTEST_SKIP() << "the system's bundle can be replaced only as root";
  const int status = inMountNamespace(path("system-ca.pem"), defaultRoots(CURLINFO_CAINFO), [&] {
    // The system's bundle now holds the test root: trusted without the
    // variables, never with them.
    TlsServer system(path("system.pem"), path("system.key"));
    return through(system, false).has_value() && !through(system, true).has_value();
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(status, 0);
}

// A pipe behind a hash-named link in the system's default directory is passed
// over without blocking; the root under the next name is still found.
TEST_F(TlsRootsTest, APipeInTheDefaultDirectoryDoesNotBlock) {
  if (geteuid() != 0) GTEST_SKIP() << "the system's directory can be replaced only as root";
  std::filesystem::create_directories(dir_ / "certs");
  ASSERT_EQ(mkfifo(path("certs/pipe").c_str(), 0600), 0);
  std::filesystem::copy_file(path("system-ca.pem"), path("certs/root.pem"));
  std::string hash;
  {
    auto cert = std::unique_ptr<FILE, int (*)(FILE*)>(std::fopen(path("system-ca.pem").c_str(), "r"), std::fclose);
    X509* x = PEM_read_X509(cert.get(), nullptr, nullptr, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(x));
    hash = name;
    X509_free(x);
  }
  std::filesystem::create_symlink("pipe", dir_ / "certs" / (hash + ".0"));
  std::filesystem::create_symlink("root.pem", dir_ / "certs" / (hash + ".1"));
  const int status = inMountNamespace(path("certs"), defaultRoots(CURLINFO_CAPATH), [&] {
    TlsServer server(path("system.pem"), path("system.key"));
    auto response = fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/x", {});
    return response.has_value() && response->body == "served";
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(status, 0);
}

// A root is read as OpenSSL's trust loaders read it: in the trusted form that
// `openssl x509 -trustout` writes, its trust settings honoured (trusted for
// server authentication, or with no settings; a root whose settings name
// only other uses, or reject server authentication, is not), and under the
// old "X509 CERTIFICATE" label. Every file of a directory counts whatever a
// link to it is called, and SSL_CERT_FILE's root counts whatever a directory
// holds.
TEST_F(TlsRootsTest, TrustsRootsInEveryFormUnderAnyName) {
  const std::string script =
      "set -e; cd '" + dir_.string() + "'; "
      "openssl x509 -in chosen-ca.pem -trustout -out trusted.pem; "
      "openssl x509 -in chosen-ca.pem -addtrust serverAuth -trustout -out for-servers.pem; "
      "openssl x509 -in chosen-ca.pem -addtrust clientAuth -trustout -out for-clients.pem; "
      "openssl x509 -in chosen-ca.pem -addreject serverAuth -trustout -out rejecting.pem; "
      "sed 's/ CERTIFICATE-----$/ X509 CERTIFICATE-----/' chosen-ca.pem > old-label.pem; "
      "grep -q 'BEGIN X509 CERTIFICATE' old-label.pem; "
      "hash=$(openssl x509 -hash -noout -in chosen-ca.pem); "
      "mkdir misnamed hashed-trusted hashed-rejecting; "
      "cp chosen-ca.pem misnamed/ca.pem; ln -s ca.pem misnamed/00000000.0; "
      "cp trusted.pem hashed-trusted/ca.pem; ln -s ca.pem hashed-trusted/$hash.0; "
      "cp rejecting.pem hashed-rejecting/ca.pem; ln -s ca.pem hashed-rejecting/$hash.0";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl could not write the forms";

  struct Case {
    const char* what;
    std::string file, dir;  // SSL_CERT_FILE, SSL_CERT_DIR
    bool trusted;
  };
  const Case cases[] = {
      {"-trustout", "trusted.pem", "empty", true},
      {"trusted for serverAuth", "for-servers.pem", "empty", true},
      {"trusted for clientAuth only", "for-clients.pem", "empty", false},
      {"serverAuth rejected", "rejecting.pem", "empty", false},
      {"X509 CERTIFICATE", "old-label.pem", "empty", true},
      {"-trustout, under its hash in a directory", "missing.pem", "hashed-trusted", true},
      {"serverAuth rejected, under its hash in a directory", "missing.pem", "hashed-rejecting", false},
      {"behind a link named by another hash", "missing.pem", "misnamed", true},
      {"in SSL_CERT_FILE and behind a misnamed link", "chosen-ca.pem", "misnamed", true},
  };
  TlsServer server(path("chosen.pem"), path("chosen.key"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/x",
                          {{"SSL_CERT_FILE", path(c.file)}, {"SSL_CERT_DIR", path(c.dir)}});
    EXPECT_EQ(response.has_value(), c.trusted) << (response ? response->body : response.error().text);
    if (c.trusted && response) {
      EXPECT_EQ(response->body, "served");
    }
  }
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

  // A TLS store filled as the client fills each connection's store.
  struct Store {
    X509_STORE* store = X509_STORE_new();
    ~Store() { X509_STORE_free(store); }
    // The certificates it holds, in PEM.
    std::set<std::string> held() const {
      std::set<std::string> out;
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) out.insert(pemOf(cert));
      }
      return out;
    }
    // What a chain that needs an issuer named like cert's subject finds.
    std::optional<std::string> lookUp(const std::string& pem) const {
      auto cert = parse(pem);
      X509_STORE_CTX* ctx = X509_STORE_CTX_new();
      X509_STORE_CTX_init(ctx, store, nullptr, nullptr);
      X509_OBJECT* obj = X509_OBJECT_new();
      std::optional<std::string> out;
      if (X509_STORE_CTX_get_by_subject(ctx, X509_LU_X509, X509_get_subject_name(cert.get()), obj) == 1) {
        out = pemOf(X509_OBJECT_get0_X509(obj));
      }
      X509_OBJECT_free(obj);
      X509_STORE_CTX_free(ctx);
      return out;
    }
  };
  static std::unique_ptr<X509, RootCertificates::Free> parse(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::unique_ptr<X509, RootCertificates::Free>(cert);
  }
  static std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }

  // The name that `openssl rehash` gives a certificate, without the number.
  static std::string hashOf(const std::string& pem) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", X509_subject_name_hash(parse(pem).get()));
    return name;
  }

  void fill(Store& store, std::map<std::string, std::string> vars) {
    const EnvLookup env = [&](const char* name) {
      const auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    trustedRoots(env, path("bundle.pem"), path("default")).addTo(store.store);
  }
  // The certificates parsed up front.
  std::set<std::string> roots(std::map<std::string, std::string> vars) {
    Store store;
    fill(store, std::move(vars));
    return store.held();
  }

  std::filesystem::path dir_;
};

using Pems = std::set<std::string>;

TEST_F(TrustedRootsTest, UsesTheDefaultsWhenNothingIsSet) {
  EXPECT_EQ(roots({}), Pems{kRootOne});
  EXPECT_EQ(roots({{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}), Pems{kRootOne});
}

TEST_F(TrustedRootsTest, EachVariableReplacesOnlyItsOwnDefault) {
  // SSL_CERT_DIR: its plain files (good certificates only) and the default file.
  EXPECT_EQ(roots({{"SSL_CERT_DIR", path("plain")}}), (Pems{kRootOne, kRootTwo}));
  // SSL_CERT_FILE: that file and the default directory.
  EXPECT_EQ(roots({{"SSL_CERT_FILE", path("plain/two.crt")}}), (Pems{kRootTwo, kRootOne}));
  // A missing file is passed over silently.
  EXPECT_EQ(roots({{"SSL_CERT_FILE", path("missing.pem")}, {"SSL_CERT_DIR", path("plain")}}), Pems{kRootTwo});
  // A ":"-separated list, missing entries skipped.
  EXPECT_EQ(roots({{"SSL_CERT_FILE", path("missing.pem")},
                   {"SSL_CERT_DIR", path("plain") + ":" + path("nowhere") + ":" + path("other")}}),
            (Pems{kRootTwo, kRootOne}));
}

TEST_F(TrustedRootsTest, LeavesIndexedFilesToTheDirectoryIndex) {
  // one.pem is reached through its hash-named link when a chain needs it; the
  // copies of it in the default file and in the bundle are not parsed, the
  // bundle's other root is.
  Store indexed;
  fill(indexed, {{"SSL_CERT_DIR", path("indexed")}});
  EXPECT_EQ(indexed.held(), Pems{kRootTwo});
  EXPECT_EQ(indexed.lookUp(kRootOne), kRootOne);
  EXPECT_EQ(indexed.held(), (Pems{kRootOne, kRootTwo}));
  // A directory without the index is read whole: nothing is left to look up.
  Store plain;
  fill(plain, {{"SSL_CERT_FILE", path("missing.pem")}, {"SSL_CERT_DIR", path("plain")}});
  EXPECT_EQ(plain.lookUp(kRootOne), std::nullopt);
}

// The index is trusted only where it leads the lookup to a root: a root that
// no name of the index reaches (a link whose name is not its subject hash,
// a name after a gap in the numbering, a second root of a linked file) is
// parsed up front, as every other file of the directory is.
TEST_F(TrustedRootsTest, ParsesWhatTheIndexDoesNotReach) {
  const std::string one = hashOf(kRootOne), two = hashOf(kRootTwo);
  std::string damaged = kRootOne;
  damaged.erase(28 + 65 * 2, 65 * 3);  // three lines out of the middle: the certificate ends early
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files, links;  // name and text; name and target
    Pems upFront;
    Pems lookedUp;  // found when a chain needs them
  };
  const Case cases[] = {
      {"named by its subject hash", {{"one.pem", kRootOne}}, {{one + ".0", "one.pem"}}, {}, {kRootOne}},
      {"a link named by another hash", {{"one.pem", kRootOne}}, {{"00000000.0", "one.pem"}}, {kRootOne}, {}},
      {"its hash, after a gap", {{"one.pem", kRootOne}}, {{one + ".1", "one.pem"}}, {kRootOne}, {}},
      {"one right name of two",
       {{"one.pem", kRootOne}},
       {{"00000000.0", "one.pem"}, {one + ".0", "one.pem"}},
       {},
       {kRootOne}},
      {"a file of two roots linked under one's hash",
       {{"both.pem", kRootOne + kRootTwo}},
       {{one + ".0", "both.pem"}},
       {kRootTwo},
       {kRootOne}},
      {"under its hash after another root",
       {{"one.pem", kRootOne}, {"two.pem", kRootTwo}},
       {{one + ".0", "two.pem"}, {one + ".1", "one.pem"}},
       {kRootTwo},
       {kRootOne}},
      {"a damaged root under a hash name", {{"one.pem", damaged}}, {{one + ".0", "one.pem"}}, {}, {}},
      {"a hash-named file, linked by another hash",
       {{one + ".0", kRootOne}, {"two.pem", kRootTwo}},
       {{two + ".0", one + ".0"}},
       {kRootTwo},
       {kRootOne}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path dir = dir_ / ("case" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : c.files) std::ofstream(dir / name) << text;
    for (const auto& [name, target] : c.links) std::filesystem::create_symlink(target, dir / name);
    Store store;
    fill(store, {{"SSL_CERT_FILE", path("missing.pem")}, {"SSL_CERT_DIR", dir.string()}});
    EXPECT_EQ(store.held(), c.upFront);
    Pems found;
    for (const std::string& root : {kRootOne, kRootTwo}) {
      if (!c.upFront.contains(root) && store.lookUp(root)) found.insert(root);
    }
    EXPECT_EQ(found, c.lookedUp);
  }
}

// SSL_CERT_FILE's roots are trusted whatever a directory holds: a root that
// the directory's index would also find is parsed up front all the same.
TEST_F(TrustedRootsTest, ParsesEveryRootOfTheNamedFile) {
  EXPECT_EQ(roots({{"SSL_CERT_FILE", path("indexed/one.pem")}, {"SSL_CERT_DIR", path("indexed")}}),
            (Pems{kRootOne, kRootTwo}));
  // The default file is only the system's copy of its directory: a root that
  // the index finds is left to it.
  EXPECT_EQ(roots({{"SSL_CERT_DIR", path("indexed")}}), Pems{kRootTwo});
}

// A pipe (or a device) in a trust directory, even behind a hash-named link
// that a chain looks up, is passed over without blocking: opening a pipe
// blocks until someone writes to it, before any time limit can act.
TEST_F(TrustedRootsTest, PassesOverWhatIsNoRegularFile) {
  std::filesystem::create_directories(dir_ / "blocking");
  const std::string fifo = path("blocking/fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("fifo", dir_ / "blocking" / "de47542c.0");  // root one's subject
  std::filesystem::create_symlink("/dev/zero", dir_ / "blocking" / "de47542c.1");
  write("blocking/two.pem", kRootTwo);
  auto looked = std::async(std::launch::async, [&] {
    Store store;
    fill(store, {{"SSL_CERT_FILE", path("missing.pem")}, {"SSL_CERT_DIR", path("blocking")}});
    return std::make_pair(store.held(), store.lookUp(kRootOne));
  });
  if (looked.wait_for(10s) != std::future_status::ready) {
    // Let the blocked reader go, so that the test ends.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    FAIL() << "a pipe in a trust directory blocked the lookup";
  }
  const auto [held, found] = looked.get();
  EXPECT_EQ(held, Pems{kRootTwo});
  EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace tve::http
