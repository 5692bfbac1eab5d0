#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace tve {
namespace {

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/io_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file of size bytes, sparse: nothing is written but its length.
  std::string sparseFile(const char* name, off_t size) {
    const std::string path = (dir_ / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  std::filesystem::path dir_;
};

// What readToEnd makes of a stream whose writer sends count bytes and closes
// (a socket, so that the writer learns that the reader gave up without a
// SIGPIPE).
Result<std::string> readStream(std::size_t count, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&] {
    const std::string chunk(4096, 'x');
    for (std::size_t left = count; left > 0;) {
      const ssize_t n = ::send(fds[1], chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader gave up
      left -= static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto bytes = readToEnd(fds[0], "fifo", 0, limit);
  ::close(fds[0]);
  writer.join();
  return bytes;
}

TEST_F(IoTest, AStreamMayReachTheBoundButNotPassIt) {
  const std::size_t limit = 100000;  // more than one pipe buffer, and not a power of two
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, limit - 1, limit}) {
    SCOPED_TRACE(count);
    const auto bytes = readStream(count, limit);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_EQ(bytes->size(), count);
  }
  for (const std::size_t count : {limit + 1, 10 * limit}) {
    SCOPED_TRACE(count);
    const auto bytes = readStream(count, limit);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().text, "read fifo: File too large");
  }
}

TEST_F(IoTest, ARegularFileOverTheBoundIsRefusedByItsSize) {
  const std::string atBound = sparseFile("at", 4096);
  const auto whole = readWholeFile(atBound, 4096);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_EQ(*whole, std::string(4096, '\0'));

  const std::string over = sparseFile("over", 4097);
  EXPECT_EQ(readWholeFile(over, 4096).error().text, "read " + over + ": File too large");

  // The program's own bound: 1 GiB and one byte is refused without reading.
  const std::string huge = sparseFile("huge", static_cast<off_t>(kMaxFileBytes) + 1);
  EXPECT_EQ(readWholeFile(huge).error().text, "read " + huge + ": File too large");
}

TEST_F(IoTest, ErrorsNameTheOperationAndThePath) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(readWholeFile(missing).error().text, "open " + missing + ": No such file or directory");
  EXPECT_EQ(readWholeFile(dir_.string()).error().text, "read " + dir_.string() + ": Is a directory");
}

}  // namespace
}  // namespace tve
