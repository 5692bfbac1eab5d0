#include "cmd/tavrel-verify-eat/options.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/build_config.h"
#include "codec/quote.h"

namespace tve::cli {
namespace {

enum class Kind { text, toggle };

// One definition serves both the parser and the help listing.
struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // for a text option
  bool defaultOn;                // for a switch
  std::string Options::*textField;
  bool Options::*toggleField;
};

// Kept in byte order of the names: the help listing lists them in this order.
constexpr std::array<OptionDef, 4> kOptions = {{
    {"log", Kind::text, "Transparency log base URL", build::defaultLogURL, false, &Options::logURL, nullptr},
    {"pubkey", Kind::text, "Hub Ed25519 public key (hex, 32 bytes)", "", false, &Options::pubkeyHex, nullptr},
    {"pubkey-id", Kind::text, "Public key id (16-char fingerprint, fetched from /transparency/keys)", "", false,
     &Options::pubkeyID, nullptr},
    {"v", Kind::toggle, "Print intermediate state", "", false, nullptr, &Options::verbose},
}};

static_assert(std::is_sorted(kOptions.begin(), kOptions.end(),
                             [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; }));

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& def : kOptions)
    if (def.name == name) return &def;
  return nullptr;
}

std::optional<bool> parseSwitchValue(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

std::unexpected<OptionsStop> usageError(std::string_view programName, std::string line) {
  line += '\n';
  line += helpListing(programName);
  return std::unexpected(OptionsStop{2, std::move(line)});
}

}  // namespace

std::string helpListing(std::string_view programName) {
  std::string out = "Usage of ";
  out.append(programName);
  out += ":\n";
  for (const OptionDef& def : kOptions) {
    std::string entry = "  -";
    entry.append(def.name);
    if (def.kind == Kind::text) entry += " string";
    // A short entry (the one-letter switch) keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : def.help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (def.kind == Kind::text && !def.defaultText.empty()) {
      entry += " (default ";
      entry += codec::quote(def.defaultText);
      entry += ')';
    } else if (def.kind == Kind::toggle && def.defaultOn) {
      entry += " (default true)";
    }
    entry += '\n';
    out += entry;
  }
  return out;
}

std::expected<Options, OptionsStop> parseOptions(std::string_view programName, std::span<const std::string> args) {
  Options opts;
  for (const OptionDef& def : kOptions) {
    if (def.kind == Kind::text)
      opts.*def.textField = std::string(def.defaultText);
    else
      opts.*def.toggleField = def.defaultOn;
  }

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Options end at the first argument that cannot be one; it and all after
    // it are positional. "--" ends them too and is dropped.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return usageError(programName, "bad flag syntax: " + arg);
    ++i;

    std::optional<std::string_view> joined;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      joined = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(OptionsStop{0, helpListing(programName)});
      return usageError(programName, "flag provided but not defined: -" + std::string(name));
    }

    if (def->kind == Kind::toggle) {
      // A switch never takes the next argument as its value.
      bool on = true;
      if (joined) {
        const std::optional<bool> value = parseSwitchValue(*joined);
        if (!value)
          return usageError(programName, "invalid boolean value " + codec::quote(*joined) + " for -" +
                                             std::string(name) + ": parse error");
        on = *value;
      }
      opts.*def->toggleField = on;
      continue;
    }

    if (joined) {
      opts.*def->textField = std::string(*joined);
    } else if (i < args.size()) {
      opts.*def->textField = args[i++];  // taken whatever it looks like
    } else {
      return usageError(programName, "flag needs an argument: -" + std::string(name));
    }
  }
  opts.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return opts;
}

}  // namespace tve::cli
