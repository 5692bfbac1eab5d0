#pragma once
// The batch tool's command line: the verifier's option syntax over its own
// table, then the settings that must hold before any request (the thread
// count, the key file, the path list).

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common/options.h"

namespace tve::cli::batch {

struct Settings {
  std::string logURL;
  std::string pubkeyHex;                   // for ids that keys does not list; may be empty or malformed
  std::map<std::string, std::string> keys;  // key id -> 64 hexadecimal digits, from -keys
  std::vector<std::string> paths;          // the arguments, then the lines of -files-from
  unsigned threads = 1;
  bool json = false;
};

// Why there are no settings: help (status 0, text for standard error),
// -version (status 0, text for standard output) or a usage error (status 2,
// text for standard error).
struct SettingsStop {
  int status;
  std::string text;
  bool toStdout = false;
};

// Reads the command line and everything it names (-keys, -files-from; "-"
// is standard input). programName is shown, as invoked, in the help listing.
std::expected<Settings, SettingsStop> readSettings(std::string_view programName, std::span<const std::string> args);

// "Usage of NAME:" and one entry per option, then the usage line.
std::string helpText(std::string_view programName);

}  // namespace tve::cli::batch
