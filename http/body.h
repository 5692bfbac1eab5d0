#pragma once
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tve::http {

// What fills a body: the client's transfer, moved on by the thread that reads.
class BodySource {
 public:
  // Lets the transfer take what the network has, waiting for it a second at
  // most; the body may then hold more bytes, or be over.
  virtual void advance() = 0;

 protected:
  ~BodySource() = default;
};

// The body of a response, readable while it arrives. Reading drives the
// transfer: a reader that asks for bytes not yet there moves it on until they
// are. During one transfer the bytes never move and those that have arrived
// never change, so a reader may keep pointers into them until the next
// request.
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
  // Moves the transfer on until more than `have` bytes are there or it is
  // over; returns the count of bytes there (`have` itself: the body ends
  // there).
  std::size_t waitBeyond(std::size_t have);
  // Moves the transfer on to its end: the whole body, or the error that ended
  // the transfer.
  Result<std::string_view> whole();

  // --- writing side (the client)
  // A new transfer, moved on by source: no bytes, not over. False when no
  // buffer can be had.
  bool restart(BodySource& source);
  // Room for the next bytes: where they go and how much fits (one byte more
  // than the bound allows, so that a body over the bound can be told).
  char* room() { return data_ + written_; }
  std::size_t roomLeft() const { return capacity_ - written_; }
  std::size_t written() const { return written_; }
  std::size_t maxBytes() const { return maxBytes_; }
  // n bytes were written at room(): the reader may see them.
  void wrote(std::size_t n) { written_ += n; }
  // Drops what was written since restart() (a redirect's own body).
  void clear() { written_ = 0; }
  // No more bytes: the transfer ended, well or with error.
  void finish(Result<void> outcome);

 private:
  char* data_ = nullptr;
  std::size_t maxBytes_ = 0, capacity_ = 0;
  std::size_t written_ = 0;
  bool over_ = true;
  Result<void> outcome_;  // set once over_
  BodySource* source_ = nullptr;
};

}  // namespace tve::http
