#include "base/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace tve {

namespace {

// The mappings the fault handler may repair: [begin, end), and whether a
// fault was met there. A slot is taken by setting `taken`, then its range;
// the handler reads only the range.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};
Slot slots[detail::mappingSlots];
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the fault handler reads the slots");

struct sigaction previousBus{};
std::uintptr_t pageSize = 4096;

void onBus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : slots) {
    // A slot is filled begin first and emptied end first, so that another
    // thread taking or giving one never shows a range from 0 here: an end,
    // then its begin, then the same end again, or the slot is passed over.
    const std::uintptr_t end = s.end.load(std::memory_order_acquire);
    if (end == 0) continue;
    const std::uintptr_t begin = s.begin.load(std::memory_order_acquire);
    if (begin == 0 || s.end.load(std::memory_order_acquire) != end) continue;
    if (at < begin || at >= end) continue;
    // The file is shorter than the mapping now: zeros from this page on, so
    // that the access and every later one reads them. mmap is a bare system
    // call here, safe in a handler; errno is the interrupted code's.
    const int saved = errno;
    const std::uintptr_t page = at & ~(pageSize - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (zeros == MAP_FAILED) break;
    s.faulted.store(true, std::memory_order_release);
    return;
  }
  // Not one of ours: whatever was there before us takes it.
  if ((previousBus.sa_flags & SA_SIGINFO) != 0 && previousBus.sa_sigaction != nullptr) {
    previousBus.sa_sigaction(sig, info, context);
    return;
  }
  if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(sig);
    return;
  }
  // The default action: the access faults again and ends the process.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

bool installHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    if (const long p = ::sysconf(_SC_PAGESIZE); p > 0) pageSize = static_cast<std::uintptr_t>(p);
    struct sigaction sa{};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO;
    ::sigemptyset(&sa.sa_mask);
    installed = ::sigaction(SIGBUS, &sa, &previousBus) == 0;
  });
  return installed;
}

int takeSlot(const void* begin, std::size_t size) {
  for (int i = 0; i < detail::mappingSlots; ++i) {
    bool expected = false;
    if (!slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    slots[i].faulted.store(false, std::memory_order_relaxed);
    slots[i].begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
    slots[i].end.store(reinterpret_cast<std::uintptr_t>(begin) + size, std::memory_order_release);
    return i;
  }
  return -1;
}

void giveSlot(int i) {
  slots[i].end.store(0, std::memory_order_release);
  slots[i].begin.store(0, std::memory_order_release);
  slots[i].taken.store(false, std::memory_order_release);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

FileBytes::FileBytes(FileBytes&& o) noexcept { *this = std::move(o); }

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    read_ = std::move(o.read_);
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapSize_ = std::exchange(o.mapSize_, 0);
    fd_ = std::exchange(o.fd_, -1);
    slot_ = std::exchange(o.slot_, -1);
    st_ = o.st_;
  }
  return *this;
}

FileBytes::~FileBytes() { release(); }

void FileBytes::release() {
  if (map_ != nullptr) {
    // Forgotten by the handler before the pages go.
    if (slot_ >= 0) giveSlot(slot_);
    ::munmap(const_cast<char*>(map_), mapSize_);
  }
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  slot_ = -1;
  fd_ = -1;
}

Result<void> FileBytes::unchanged() const {
  if (map_ == nullptr) return {};
  struct stat now{};
  const bool faulted = slots[slot_].faulted.load(std::memory_order_acquire);
  if (faulted || ::fstat(fd_, &now) != 0 || now.st_size != st_.st_size || !sameTime(now.st_mtim, st_.st_mtim) ||
      !sameTime(now.st_ctim, st_.st_ctim)) {
    return fail(cat("read ", path_, ": the file changed while it was read"));
  }
  return {};
}

Result<FileBytes> mapWholeFile(const std::string& path, std::size_t limit) {
  auto opened = openWholeFile(path, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  FileBytes f;
  f.path_ = path;
  f.fd_ = opened->fd;
  f.st_ = opened->st;
  const int fd = opened->fd;
  const std::size_t size = opened->size;
  // The handler first: it also learns the page size.
  if (size > 0 && installHandler()) {
    const std::size_t mapSize = (size + pageSize - 1) / pageSize * pageSize;
    void* p = ::mmap(nullptr, mapSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED && errno == ENOMEM) {
      return fail(Error::Kind::outOfMemory, cat("read ", path, ": out of memory"));
    }
    if (p != MAP_FAILED) {
      f.slot_ = takeSlot(p, mapSize);
      if (f.slot_ >= 0) {
        f.map_ = static_cast<const char*>(p);
        f.size_ = size;
        f.mapSize_ = mapSize;
        return f;
      }
      ::munmap(p, mapSize);
    }
    // No mapping for this file (or no slot to guard it): read it.
  }
  auto read = readToEnd(fd, path, size, limit);
  if (!read) return std::unexpected(std::move(read.error()));
  f.read_ = std::move(*read);
  ::close(std::exchange(f.fd_, -1));
  return f;
}

}  // namespace tve
