#pragma once
// Errors are values: an operation returns its result or an Error whose text is
// what the driver prints in a message's "%v" place.

#include <expected>
#include <string>
#include <utility>

namespace tve {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace tve
