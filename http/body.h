#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace tve::http {

// The answer to a request, readable while it arrives: its status once its
// headers are in, then its body. The client's transfer writes it on the
// receiver's thread; the caller reads it on its own. During one transfer the
// bytes never move and those that have arrived never change, so a reader may
// keep pointers into them until the next request.
//
// The buffer is one reservation of the bound's size: pages are committed only
// as bytes arrive, and a body of unknown length (no announced length, gzip)
// needs no copying as it grows.
class Body {
 public:
  explicit Body(std::size_t maxBytes);
  ~Body();
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // --- reading side
  // The first byte; stays put until the next request.
  const char* data() const { return data_; }
  // Blocks until more than `have` bytes are there or the transfer is over;
  // returns the count of bytes there (`have` itself: the body ends there).
  // A reader that has to wait is woken with a batch of bytes, not for each
  // piece that arrives.
  std::size_t waitBeyond(std::size_t have);
  // Blocks until the transfer is over: the whole body, or the error that
  // ended the transfer.
  Result<std::string_view> whole();
  // Blocks until the answer's headers are in: its status, or the request's
  // error.
  Result<long> status();

  // --- writing side (the transfer)
  // A new transfer: no status, no bytes, not over. False when no buffer can
  // be had.
  bool restart();
  // Room for the next bytes: where they go and how much fits (one byte more
  // than the bound allows, so that a body over the bound can be told).
  char* room() { return data_ + written_; }
  std::size_t roomLeft() const { return capacity_ - written_; }
  std::size_t written() const { return written_; }
  std::size_t maxBytes() const { return maxBytes_; }
  // n bytes were written at room(): the reader may see them.
  void wrote(std::size_t n);
  // Drops what was written since restart() (a redirect's own body).
  void clear();
  // The answer's headers are in (or the request failed before them); the
  // first call counts.
  void started(Result<long> status);
  // No more bytes: the transfer ended, well or with error.
  void finish(Result<void> outcome);

 private:
  char* data_ = nullptr;
  std::size_t maxBytes_ = 0, capacity_ = 0;
  std::size_t written_ = 0;  // the writer's count; published below

  std::mutex mutex_;
  std::condition_variable changed_;
  bool statusKnown_ = false;     // under mutex_
  Result<long> status_;          // under mutex_, set once statusKnown_
  std::size_t published_ = 0;    // under mutex_
  bool over_ = true;             // under mutex_
  Result<void> outcome_;         // under mutex_, set once over_
  std::size_t waitingFor_ = 0;   // under mutex_: a waiting reader is woken beyond this
  bool waiting_ = false;         // under mutex_
};

}  // namespace tve::http
