#pragma once
// The command line's options: -log, -pubkey, -pubkey-id and the switch -v,
// each with one or two dashes, followed by the positional arguments.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tve::cli {

struct Options {
  std::string logURL;  // defaults to the build's defaultLogURL
  std::string pubkeyHex;
  std::string pubkeyID;
  bool verbose = false;
  std::vector<std::string> positional;
};

// Why parsing did not produce Options: a help request (status 0) or an error
// (status 2). text is everything for standard error, written in one piece:
// the error line, if any, then the help listing.
struct OptionsStop {
  int status;
  std::string text;
};

// Parses the arguments after the program name. programName is shown, as
// invoked, in the help listing's first line.
std::expected<Options, OptionsStop> parseOptions(std::string_view programName, std::span<const std::string> args);

// "Usage of NAME:" and one entry per option, in byte order of the names.
std::string helpListing(std::string_view programName);

}  // namespace tve::cli
