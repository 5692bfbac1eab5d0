#include "base/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/io.h"

namespace tve {
namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mapped_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const char* name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Times well in the past, so that any later write shows in them.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::futimens(fd, past), 0);
    ::close(fd);
    return path;
  }

  std::filesystem::path dir_;
};

// Whatever the file, the bytes and the errors are readWholeFile's; only a
// regular file that is not empty is mapped.
TEST_F(MappedFileTest, TheBytesAndErrorsOfAWholeReading) {
  const std::string text = file("text", "{\"a\":1}");
  const std::string empty = file("empty", "");
  const std::string large = file("large", std::string(10000, 'x'));
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string path;
    std::size_t limit;
    bool mapped;
  };
  for (const Case& c : {Case{text, kMaxFileBytes, true}, Case{empty, kMaxFileBytes, false},
                        Case{large, kMaxFileBytes, true}, Case{large, 9999, false}, Case{missing, kMaxFileBytes, false},
                        Case{dir_.string(), kMaxFileBytes, false}, Case{"/dev/null", kMaxFileBytes, false}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    const auto want = readWholeFile(c.path, c.limit);
    const auto got = mapWholeFile(c.path, c.limit);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().text, want.error().text);
      continue;
    }
    EXPECT_EQ(got->bytes(), *want);
    EXPECT_EQ(got->mapped(), c.mapped);
    EXPECT_TRUE(got->unchanged());
  }
}

TEST_F(MappedFileTest, APipeIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    const std::string chunk(100000, 'p');
    EXPECT_EQ(::write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ::close(fds[1]);
  });
  const auto got = mapWholeFile("/dev/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_FALSE(got->mapped());
  EXPECT_EQ(got->bytes(), std::string(100000, 'p'));
  EXPECT_TRUE(got->unchanged());
}

// A file cut short under its mapping: the pages past its new end read as
// zeros instead of ending the process, and the change is told.
TEST_F(MappedFileTest, ATruncatedFileReadsAsZerosAndIsTold) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string path = file("cut", std::string(3 * page + 100, 'a'));
  auto mapped = mapWholeFile(path);
  ASSERT_TRUE(mapped) << mapped.error().text;
  ASSERT_TRUE(mapped->mapped());
  ASSERT_TRUE(mapped->unchanged());
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page + 10)), 0);
  const std::string_view bytes = mapped->bytes();
  std::size_t as = 0, zeros = 0;
  for (const char c : bytes) {
    as += c == 'a' ? 1 : 0;
    zeros += c == '\0' ? 1 : 0;
  }
  EXPECT_EQ(as, page + 10);  // what is left of the file
  EXPECT_EQ(zeros, bytes.size() - as);
  EXPECT_EQ(mapped->unchanged().error().text, "read " + path + ": the file changed while it was read");

  // Another mapping, made after, is not touched by the first one's fault.
  const std::string other = file("other", std::string(2 * page, 'b'));
  auto second = mapWholeFile(other);
  ASSERT_TRUE(second && second->mapped());
  EXPECT_EQ(second->bytes(), std::string(2 * page, 'b'));
  EXPECT_TRUE(second->unchanged());
}

// Bytes rewritten in place do not fault; the file's times tell.
TEST_F(MappedFileTest, AFileRewrittenInPlaceIsTold) {
  const std::string path = file("rewritten", "{\"a\":1}");
  auto mapped = mapWholeFile(path);
  ASSERT_TRUE(mapped && mapped->mapped());
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "2", 1, 5), 1);
  ::close(fd);
  EXPECT_EQ(mapped->bytes(), "{\"a\":2}");  // the mapping follows the file
  EXPECT_EQ(mapped->unchanged().error().text, "read " + path + ": the file changed while it was read");
}

// More mappings than the handler has slots for: the rest are read, and every
// one holds its bytes.
TEST_F(MappedFileTest, BeyondTheSlotsFilesAreRead) {
  std::vector<FileBytes> held;
  for (int i = 0; i < detail::mappingSlots + 2; ++i) {
    const std::string path = file(("f" + std::to_string(i)).c_str(), "x" + std::to_string(i));
    auto f = mapWholeFile(path);
    ASSERT_TRUE(f) << f.error().text;
    held.push_back(std::move(*f));
  }
  int mapped = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].bytes(), "x" + std::to_string(i));
    mapped += held[i].mapped() ? 1 : 0;
  }
  // Other tests' mappings are gone by now.
  EXPECT_EQ(mapped, detail::mappingSlots);
  held.clear();
  auto again = mapWholeFile(file("again", "y"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->mapped());
}

// A fault on a mapping that is not one of these still ends the process, as
// it would without the handler: by the signal, or by whoever handled it
// before (a sanitizer's build reports it and exits).
TEST_F(MappedFileTest, OtherFaultsStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::string guarded = file("guarded", std::string(page, 'g'));
  const std::string plain = file("plain", std::string(2 * page, 'p'));
  EXPECT_EXIT(
      {
        auto f = mapWholeFile(guarded);  // the handler is in place
        const int fd = ::open(plain.c_str(), O_RDONLY);
        auto* p = static_cast<volatile const char*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, fd, 0));
        if (!f || p == MAP_FAILED || ::ftruncate(::open(plain.c_str(), O_WRONLY), 0) != 0) ::_exit(3);
        (void)p[page];
        ::_exit(0);
      },
      [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
               (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3);
      },
      "");
}

}  // namespace
}  // namespace tve
