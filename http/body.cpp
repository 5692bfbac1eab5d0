/*
 * Gathers one body at a time in a mapping that later restarts reuse; readers drive the transfer
 * themselves, advancing the source until finish() ends it.
 */
#include "http/body.h"

#include <sys/mman.h>

namespace tve::http {

Body::Body(std::size_t maxBytes) : maxBytes_(maxBytes) {}

Body::~Body() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool Body::restart(BodySource& source) {
  if (data_ == nullptr) {
    // Reserved, not committed: only the pages written count as memory.
    const std::size_t size = maxBytes_ + 1;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = size;
  }
  // The mapping stays, so a view from an earlier whole() does not outlast this call.
  written_ = 0;
  over_ = false;
  outcome_ = {};
  source_ = &source;
  return true;
}

void Body::finish(Result<void> outcome) {
  over_ = true;
  outcome_ = std::move(outcome);
  // Both waiting loops test over_ before they touch source_.
  source_ = nullptr;  // the transfer may go away now
}

// With have = 10, returns 11 or more, or the final count once the body is over.
std::size_t Body::waitBeyond(std::size_t have) {
  while (written_ <= have && !over_) source_->advance();
  return written_;
}

Result<std::string_view> Body::whole() {
  while (!over_) source_->advance();
  if (!outcome_) return std::unexpected(outcome_.error());
  return std::string_view(data_ == nullptr ? "" : data_, written_);
}

}  // namespace tve::http
