#pragma once
// The option syntax that every program here shares: options with one or two
// dashes, a text joined by "=" or given as the next argument, switches given
// bare or with a joined truth value, then the positional arguments. One table
// of definitions drives both the parser and the help listing.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tve::cli {

enum class OptionKind { text, toggle };

struct OptionDef {
  std::string_view name;
  OptionKind kind;
  std::string_view help;
  std::string_view defaultText = {};  // for a text option
  bool defaultOn = false;             // for a switch
  std::string_view valueName = "string";  // shown after a text option's name in the help listing
};

// What the parser read: one text and one switch value per definition, at the
// definition's index (the other of the two is left empty), and the
// positional arguments.
struct OptionValues {
  std::vector<std::string> text;
  std::vector<bool> on;
  std::vector<bool> given;  // whether the option was on the command line
  std::vector<std::string> positional;
};

// Why parsing did not produce values: a help request (status 0) or an error
// (status 2). text is everything for standard error, written in one piece:
// the error line, if any, then the help listing.
struct OptionsStop {
  int status;
  std::string text;
};

// Parses the arguments after the program name by the definitions, which are
// in byte order of their names. programName is shown, as invoked, in the help
// listing's first line; helpTail follows the listing.
std::expected<OptionValues, OptionsStop> parseOptions(std::string_view programName, std::span<const OptionDef> defs,
                                                      std::span<const std::string> args,
                                                      std::string_view helpTail = {});

// "Usage of NAME:" and one entry per option, in the order of the definitions.
std::string helpListing(std::string_view programName, std::span<const OptionDef> defs);

}  // namespace tve::cli
