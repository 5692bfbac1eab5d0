#pragma once
// Whole-file reading and whole-text writing for the two programs.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tve {

// The most that a whole-file read holds: 1 GiB. A regular file larger than
// this is refused before reading, anything else (a pipe, /dev/zero) once it
// has given one byte more.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

// Asked before a reading allocates room for `bytes` more bytes, by whoever
// bounds what several readings hold together; an error ends the reading with
// "read PATH: " and its text. Empty: no one asks. The joining of a stream's
// chunks at its end is not asked for: a copy that lasts only that long.
using ReadRoom = std::function<Result<void>(std::size_t bytes)>;

// Reads the whole file. Errors read "open PATH: reason" or "read PATH: reason"
// (a directory opens, then fails to read); beyond the bound the reason is the
// system's text for EFBIG ("File too large"), and "out of memory" when the
// bytes cannot be held.
Result<std::string> readWholeFile(const std::string& path, std::size_t limit = kMaxFileBytes,
                                  const ReadRoom& room = {});
// The rest of an open file, `expected` bytes or so (0: not known); path names
// it in the error.
Result<std::string> readToEnd(int fd, const std::string& path, std::size_t expected,
                              std::size_t limit = kMaxFileBytes, const ReadRoom& room = {});
// The error of a file beyond the bound: "read PATH: File too large".
std::unexpected<Error> fileTooLarge(const std::string& path);

// A file opened to be read whole: its descriptor, which the caller closes,
// its status, and its size when it is a regular file (0 otherwise).
struct OpenedFile {
  int fd = -1;
  struct stat st {};
  std::size_t size = 0;
};
// Opens path for reading whole: "open PATH: reason", or fileTooLarge for a
// regular file beyond the bound (closed again).
Result<OpenedFile> openWholeFile(const std::string& path, std::size_t limit);

// Asks the system for 2 MiB pages under the 2 MiB-aligned part of a large
// buffer not touched yet (nothing for less than 8 MiB): a buffer of 100 MB
// otherwise takes 25 000 page faults as it is first written.
void adviseLargePages(const void* p, std::size_t size);

// Writes the text whole with one write, carrying on after a short write.
// False, with errno set, on failure; a closed pipe raises SIGPIPE.
bool writeAll(int fd, std::string_view text);

}  // namespace tve
