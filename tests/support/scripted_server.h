#pragma once
// A loopback HTTP/1.1 server that plays a script of answers, for the tests of
// the client and of what pages through a log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tve::test_support {

// A loopback HTTP/1.1 server that answers each request with the next answer
// of its script, over as many connections as the client opens.
class ScriptedServer {
 public:
  enum class Then { Keep, Close, Hold };  // after sending: keep the connection, close it, or go silent
  struct Answer {
    std::string bytes;
    Then then = Then::Keep;
    // Sent after bytes, one byte every `every`.
    std::string trickle{};
    std::chrono::milliseconds every{0};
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
        for (const char c : a.trickle) {
          for (auto slept = std::chrono::milliseconds(0); slept < a.every && !stop_; slept += std::chrono::milliseconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (stop_ || send(conn, &c, 1, MSG_NOSIGNAL) != 1) break;
        }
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

inline std::string answer(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

}  // namespace tve::test_support
