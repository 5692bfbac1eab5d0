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
Result<std::string> readStream(std::size_t count, std::size_t limit, const ReadRoom& room = {}) {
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
  auto bytes = readToEnd(fds[0], "fifo", 0, limit, room);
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

// Whoever bounds what several readings hold together is asked before each
// buffer: at least the bytes read in all, and a refusal ends the reading.
TEST_F(IoTest, RoomIsAskedBeforeEveryBuffer) {
  std::size_t asked = 0;
  const ReadRoom counting = [&](std::size_t n) -> Result<void> {
    asked += n;
    return {};
  };
  const std::string file = sparseFile("file", 100000);
  ASSERT_TRUE(readWholeFile(file, kMaxFileBytes, counting).has_value());
  EXPECT_EQ(asked, 100001u);  // its size and the byte that finds the end

  asked = 0;
  const auto stream = readStream(300000, kMaxFileBytes, counting);
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  EXPECT_EQ(stream->size(), 300000u);
  EXPECT_GE(asked, 300001u);

  const ReadRoom upTo200000 = [&](std::size_t n) -> Result<void> {
    if ((asked += n) > 200000) return fail("no room");
    return {};
  };
  asked = 0;
  EXPECT_EQ(readStream(300000, kMaxFileBytes, upTo200000).error().text, "read fifo: no room");
  EXPECT_EQ(readWholeFile(file, kMaxFileBytes, [](std::size_t) -> Result<void> { return fail("no room"); })
                .error()
                .text,
            "read " + file + ": no room");
}

// Memory that runs out is told by the error's kind, which the drivers branch
// on, never by its wording; a refusal by whoever bounds the room keeps its own.
TEST_F(IoTest, MemoryThatRunsOutIsAKindOfError) {
  const std::string file = sparseFile("file", 1000);
  const auto starved = readWholeFile(file, kMaxFileBytes, [](std::size_t) -> Result<void> { throw std::bad_alloc(); });
  ASSERT_FALSE(starved.has_value());
  EXPECT_EQ(starved.error().text, "read " + file + ": out of memory");
  EXPECT_TRUE(starved.error().is(Error::Kind::outOfMemory));

  const auto refused = readWholeFile(file, kMaxFileBytes, [](std::size_t) -> Result<void> {
    return fail(Error::Kind::outOfMemory, "no room");
  });
  EXPECT_TRUE(refused.error().is(Error::Kind::outOfMemory));
  EXPECT_FALSE(readWholeFile(file, kMaxFileBytes, [](std::size_t) -> Result<void> { return fail("no room"); })
                   .error()
                   .is(Error::Kind::outOfMemory));
  EXPECT_FALSE(readWholeFile((dir_ / "missing").string()).error().is(Error::Kind::outOfMemory));
}

TEST_F(IoTest, ErrorsNameTheOperationAndThePath) {
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(readWholeFile(missing).error().text, "open " + missing + ": No such file or directory");
  EXPECT_EQ(readWholeFile(dir_.string()).error().text, "read " + dir_.string() + ": Is a directory");
}

// A pipe left non-blocking (by a parent that shares it) fills up: the write
// waits for the reader instead of failing.
TEST(WriteAll, WaitsOnANonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string text(1 << 20, 'x');  // several times a pipe's buffer
  std::string received;
  std::thread reader([&] {
    ::fcntl(fds[0], F_SETFL, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(writeAll(fds[1], text));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), text.size());
}

}  // namespace
}  // namespace tve
