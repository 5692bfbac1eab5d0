#pragma once
// The batch tool's command line: the verifier's option syntax over its own
// table, then the settings that must hold before any request (the thread
// count, the key file, the path list).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common/options.h"

namespace tve::cli::batch {

// The evidence paths, millions of them perhaps: their bytes one after the
// other in one text, and where each ends, so that a path costs its length and
// eight bytes.
class PathList {
 public:
  void add(std::string_view path) {
    bytes_.append(path);
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view view(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // A copy, as opening the file by its name needs.
  std::string operator[](std::size_t i) const { return std::string(view(i)); }

 private:
  std::string bytes_;
  std::vector<std::uint64_t> ends_;
};

struct Settings {
  std::string logURL;
  bool logGiven = false;  // -log on the command line, not the build's default
  std::string pubkeyHex;                   // for ids that keys does not list; may be empty or malformed
  std::map<std::string, std::string> keys;  // key id -> 64 hexadecimal digits, from -keys
  PathList paths;                          // the arguments, then -files-from's lines, then -files0-from's paths
  unsigned threads = 1;
  bool json = false;
  bool quiet = false;  // no result for the files that verified
  std::string mirrorPath;  // -mirror: the lookup in this mirror, synced first; empty: the live log
  bool offline = false;    // with a mirror: no sync, no request
};

// Why there are no settings: help (status 0, text for standard error),
// -version (status 0, text for standard output) or a usage error (status 2,
// text for standard error).
struct SettingsStop {
  int status;
  std::string text;
  bool toStdout = false;
};

// Reads the command line and everything it names (-keys, -files-from,
// -files0-from; "-" is standard input), the lists as they arrive: a blank line
// costs nothing. programName is shown, as invoked, in the help listing.
std::expected<Settings, SettingsStop> readSettings(std::string_view programName, std::span<const std::string> args);

// "Usage of NAME:" and one entry per option, then the usage line.
std::string helpText(std::string_view programName);

}  // namespace tve::cli::batch
