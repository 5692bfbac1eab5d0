#pragma once
// Whole-file reading and whole-text writing for the two programs.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tve {

// Reads the whole file. Errors read "open PATH: reason" or "read PATH: reason"
// (a directory opens, then fails to read).
Result<std::string> readWholeFile(const std::string& path);
// The rest of an open file, `expected` bytes or so (0: not known); path names
// it in the error.
Result<std::string> readToEnd(int fd, const std::string& path, std::size_t expected);

// Writes the text whole with one write, carrying on after a short write.
// False, with errno set, on failure; a closed pipe raises SIGPIPE.
bool writeAll(int fd, std::string_view text);

}  // namespace tve
