#pragma once
// The verifier's options: -log, -pubkey, -pubkey-id and the switch -v, each
// with one or two dashes, followed by the positional arguments.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common/options.h"

namespace tve::cli {

struct Options {
  std::string logURL;  // defaults to the build's defaultLogURL
  std::string pubkeyHex;
  std::string pubkeyID;
  bool verbose = false;
  std::vector<std::string> positional;
};

// Parses the arguments after the program name. programName is shown, as
// invoked, in the help listing's first line.
std::expected<Options, OptionsStop> parseOptions(std::string_view programName, std::span<const std::string> args);

// "Usage of NAME:" and one entry per option, in byte order of the names.
std::string helpListing(std::string_view programName);

}  // namespace tve::cli
