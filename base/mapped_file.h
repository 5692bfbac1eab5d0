#pragma once
// A whole file's bytes for reading through once, without copying them: a
// regular file is mapped read-only (its pages are the page cache's own, so
// nothing is read into fresh memory), anything else (a pipe, a device) is
// read whole as readWholeFile reads it.
//
// A mapping shows the file as it is, not as it was: another process that
// rewrites the file changes the bytes under the reader, and one that
// truncates it leaves pages that fault (SIGBUS). Such a fault on a mapping
// of this kind is caught: zero pages take the place of the rest of the
// mapping, the fault is noted and the reading goes on over zeros. So a reader
// of these bytes must cope with bytes that change between two looks (end,
// never crash or hang), and its caller asks unchanged() once it is done.

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/error.h"
#include "base/io.h"

namespace tve {

class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& o) noexcept;
  FileBytes& operator=(FileBytes&& o) noexcept;
  ~FileBytes();

  std::string_view bytes() const { return map_ != nullptr ? std::string_view(map_, size_) : std::string_view(read_); }
  bool mapped() const { return map_ != nullptr; }

  // Whether the bytes seen are the file's, as far as can be told: no page of
  // the mapping faulted, and the file has the size and times it had when it
  // was mapped. Fails with "read PATH: the file changed while it was read".
  // Bytes that were read, not mapped, are the reader's own and never change.
  Result<void> unchanged() const;

 private:
  friend Result<FileBytes> mapWholeFile(const std::string& path, std::size_t limit);
  void release();

  std::string path_;
  std::string read_;
  const char* map_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapSize_ = 0;
  int fd_ = -1;
  int slot_ = -1;  // where the fault handler knows the mapping
  struct stat st_{};
};

// The file's bytes, mapped when it is a regular file that is not empty.
// Errors as readWholeFile's, with the same bound; a mapping that finds no
// room in the address space fails with kind outOfMemory ("read PATH: out of
// memory"). With every slot of the fault handler taken (more than a few
// mappings at once) the file is read instead.
Result<FileBytes> mapWholeFile(const std::string& path, std::size_t limit = kMaxFileBytes);

namespace detail {
// How many mappings the fault handler knows at once.
inline constexpr int mappingSlots = 16;
}  // namespace detail

}  // namespace tve
