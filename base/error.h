#pragma once
// Errors are values: an operation returns its result or an Error whose text is
// what the driver prints in a message's "%v" place, and whose kind says what
// a caller may branch on. Callers never classify an error by its wording.

#include <expected>
#include <string>
#include <utility>

namespace tve {

struct Error {
  // The few cases that callers treat apart; the rest is `other`.
  enum class Kind : unsigned char {
    other,
    // Memory ran out: a driver ends as it does for std::bad_alloc.
    outOfMemory,
    // A JSON number beyond the range of a double: well-formed, yet no value.
    outOfRange,
    // The text carries bytes that the log service sent (or the lookup met),
    // which a terminal shows with their control characters escaped.
    fromLog,
    // Another process holds the lock that the operation needs (a mirror's
    // sync): trying again later may succeed.
    busy,
    // A file could not be read or written (a full disk, an I/O error), though
    // what it holds is sound: trying again later may succeed.
    storage,
    // The caller asked the operation to stop (a sync's SyncOptions::stop)
    // before it had its answer: nothing went wrong.
    stopped,
  };

  std::string text;
  Kind kind = Kind::other;

  bool is(Kind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

inline std::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return std::unexpected(Error{std::move(text), kind});
}

}  // namespace tve
