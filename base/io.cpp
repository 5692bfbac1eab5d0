#include "base/io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/text.h"

namespace tve {

namespace {


enum class Fill { Full, End, Failed };

// Reads into the free room of chunk (its capacity) until it is full or the
// file ends.
Fill fillChunk(int fd, std::string& chunk) {
  while (chunk.size() < chunk.capacity()) {
    const std::size_t have = chunk.size(), space = chunk.capacity() - have;
    ssize_t n = 0;
    chunk.resize_and_overwrite(have + space, [&](char* data, std::size_t) {
      n = ::read(fd, data + have, space);
      return have + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n == 0) return Fill::End;
    if (n < 0 && errno != EINTR) return Fill::Failed;
  }
  return Fill::Full;
}

}  // namespace

std::unexpected<Error> fileTooLarge(const std::string& path) { return fail(cat("read ", path, ": ", std::strerror(EFBIG))); }

Result<OpenedFile> openWholeFile(const std::string& path, std::size_t limit) {
  OpenedFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(cat("open ", path, ": ", std::strerror(errno)));
  if (::fstat(f.fd, &f.st) == 0 && S_ISREG(f.st.st_mode)) {
    if (static_cast<std::uintmax_t>(f.st.st_size) > limit) {
      ::close(f.fd);
      return fileTooLarge(path);
    }
    f.size = static_cast<std::size_t>(f.st.st_size);
  }
  return f;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t limit, const ReadRoom& room) {
  const auto opened = openWholeFile(path, limit);
  if (!opened) return std::unexpected(opened.error());
  auto bytes = readToEnd(opened->fd, path, opened->size, limit, room);
  ::close(opened->fd);
  return bytes;
}

Result<std::string> readToEnd(int fd, const std::string& path, std::size_t expected, std::size_t limit,
                              const ReadRoom& room) {
  // Room for n bytes more, where someone bounds it.
  const auto askRoom = [&](std::size_t n) -> Result<void> {
    if (!room) return {};
    if (auto r = room(n); !r) return fail(r.error().kind, cat("read ", path, ": ", r.error().text));
    return {};
  };
  try {
    // Never room for more than one byte beyond the bound: that byte is
    // enough to know.
    const std::size_t most = limit + 1;
    // Straight into the string: room for the expected size and one byte
    // more, so that the read that finds the end needs no more room.
    std::string bytes;
    const std::size_t firstRoom = std::min(expected > 0 ? expected + 1 : std::size_t{65536}, most);
    if (auto r = askRoom(firstRoom); !r) return std::unexpected(std::move(r.error()));
    bytes.reserve(firstRoom);
    adviseLargePages(bytes.data(), bytes.capacity());
    Fill fill = fillChunk(fd, bytes);
    if (fill == Fill::End) return bytes;
    // More than expected (a pipe, a device, a file that grew): chunks of
    // growing size, never copied until the end is there, so that a stream that
    // runs past the bound (/dev/zero) costs the bound and no more.
    std::vector<std::string> chunks;
    std::size_t total = bytes.size();
    chunks.push_back(std::move(bytes));
    while (fill == Fill::Full) {
      if (total > limit) return fileTooLarge(path);
      std::string chunk;
      const std::size_t chunkRoom = std::min(std::max(chunks.back().capacity(), std::size_t{65536}), most - total);
      if (auto r = askRoom(chunkRoom); !r) return std::unexpected(std::move(r.error()));
      chunk.reserve(chunkRoom);
      fill = fillChunk(fd, chunk);
      total += chunk.size();
      chunks.push_back(std::move(chunk));
    }
    if (fill == Fill::Failed) return fail(cat("read ", path, ": ", std::strerror(errno)));
    if (total > limit) return fileTooLarge(path);
    if (chunks.size() == 1) return std::move(chunks.front());
    std::string whole;
    whole.reserve(total);
    for (std::string& chunk : chunks) {
      whole.append(chunk);
      std::string().swap(chunk);
    }
    return whole;
  } catch (const std::bad_alloc&) {
    return fail(Error::Kind::outOfMemory, cat("read ", path, ": out of memory"));
  }
}

void adviseLargePages([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (size < 4 * huge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A stream left non-blocking by whoever shares it: wait until it
      // takes more, rather than count a full pipe as a failed write.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tve
