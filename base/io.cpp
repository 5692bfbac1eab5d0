#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace tve {

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(cat("open ", path, ": ", std::strerror(errno)));
  struct stat st{};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto bytes = readToEnd(fd, path, regular ? static_cast<std::size_t>(st.st_size) : 0);
  ::close(fd);
  return bytes;
}

Result<std::string> readToEnd(int fd, const std::string& path, std::size_t expected) {
  std::string bytes;
  // Straight into the string: room for the expected size and one byte more,
  // so that the read that finds the end needs no more room.
  bytes.reserve(expected > 0 ? expected + 1 : 65536);
  for (;;) {
    if (bytes.size() == bytes.capacity()) bytes.reserve(2 * bytes.capacity());
    const std::size_t have = bytes.size(), space = bytes.capacity() - have;
    ssize_t n = 0;
    bytes.resize_and_overwrite(have + space, [&](char* data, std::size_t) {
      n = ::read(fd, data + have, space);
      return have + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(cat("read ", path, ": ", std::strerror(errno)));
    }
  }
  return bytes;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tve
