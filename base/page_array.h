#pragma once
// A growable array of plain values in pages of its own. Growing moves the
// pages to a larger place (mremap) instead of copying them, so the array
// never holds its values twice, and reserves no room it does not use: pages
// not written yet cost nothing. For tables that may grow to the size of a
// document whose memory is bounded.

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#else
#include <cstdlib>
#endif

#include "base/io.h"

namespace tve {

template <class T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PageArray() = default;
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;
  PageArray(PageArray&& o) noexcept { take(o); }
  PageArray& operator=(PageArray&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~PageArray() { release(); }

  T* data() { return p_; }
  const T* data() const { return p_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return p_; }
  T* end() { return p_ + size_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + size_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T& back() { return p_[size_ - 1]; }
  const T& back() const { return p_[size_ - 1]; }

  // Room for n values in all, not written yet.
  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(const T& v) {
    if (size_ == cap_) grow(size_ + 1);
    p_[size_++] = v;
  }
  void append(const T* v, std::size_t n) {
    if (n > cap_ - size_) grow(size_ + n);
    if (n != 0) std::memcpy(p_ + size_, v, n * sizeof(T));
    size_ += n;
  }
  // Only shrinks: the pages stay, for what is added next.
  void shrink(std::size_t n) {
    if (n < size_) size_ = n;
  }
  void erase(std::size_t i) {
    std::memmove(p_ + i, p_ + i + 1, (size_ - i - 1) * sizeof(T));
    --size_;
  }

 private:
  void grow(std::size_t need) {
    constexpr std::size_t page = 4096;
    std::size_t cap = cap_ < need ? cap_ * 2 : cap_;
    if (cap < need) cap = need;
    // Whole pages, and never fewer than 16 of them.
    std::size_t bytes = (cap * sizeof(T) + page - 1) / page * page;
    if (bytes < 16 * page) bytes = 16 * page;
#if defined(__linux__) && defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow the pages that mremap moves: it would
    // take another thread's new pages at a place it used before for its own.
    void* q = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) throw std::bad_alloc();
    if (p_ != nullptr) {
      std::memcpy(q, p_, size_ * sizeof(T));
      ::munmap(p_, bytes_);
    }
#elif defined(__linux__)
    void* q = p_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                            : ::mremap(p_, bytes_, bytes, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
#else
    void* q = std::realloc(p_, bytes);
    if (q == nullptr) throw std::bad_alloc();
#endif
    p_ = static_cast<T*>(q);
    bytes_ = bytes;
    cap_ = bytes / sizeof(T);
    adviseLargePages(p_, bytes_);
  }
  void take(PageArray& o) {
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  void release() {
    if (p_ == nullptr) return;
#if defined(__linux__)
    ::munmap(p_, bytes_);
#else
    std::free(p_);
#endif
    p_ = nullptr;
    size_ = cap_ = bytes_ = 0;
  }

  T* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace tve
