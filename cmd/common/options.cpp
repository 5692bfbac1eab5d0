/*
 * Turns a program's argument list into values by a table of option definitions, and renders that
 * same table as help text. parseOptions fills each option's default first, then walks the
 * arguments left to right, looking up each name and overwriting its slot. A bad argument or a help
 * request ends the walk at once with a status and a message that carries the listing, so no
 * partial values are returned.
 */
#include "cmd/common/options.h"

#include <optional>

#include "cmd/common/steps.h"
#include "codec/quote.h"

namespace tve::cli {
namespace {

// The result points into defs itself, not at a copy: parseOptions subtracts defs.data() from it to
// get the option's index. With duplicate names the first definition wins.
const OptionDef* findOption(std::span<const OptionDef> defs, std::string_view name) {
  for (const OptionDef& def : defs)
    if (def.name == name) return &def;
  return nullptr;
}

std::optional<bool> parseSwitchValue(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

}  // namespace

std::string helpListing(std::string_view programName, std::span<const OptionDef> defs) {
  std::string out = "Usage of ";
  out.append(programName);
  out += ":\n";
  for (const OptionDef& def : defs) {
    std::string entry = "  -";
    entry.append(def.name);
    if (def.kind == OptionKind::text) {
      entry += ' ';
      entry.append(def.valueName);
    }
    // A short entry (a one-letter switch) keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Each line break in the help text is followed by the same indent, so continuation lines stay
    // in the help column.
    for (char c : def.help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (def.kind == OptionKind::text && !def.defaultText.empty()) {
      entry += " (default ";
      entry += codec::quote(def.defaultText);
      entry += ')';
    } else if (def.kind == OptionKind::toggle && def.defaultOn) {
      entry += " (default true)";
    }
    entry += '\n';
    out += entry;
  }
  return out;
}

std::expected<OptionValues, OptionsStop> parseOptions(std::string_view programName, std::span<const OptionDef> defs,
                                                      std::span<const std::string> args, std::string_view helpTail) {
  // An empty line adds no blank line: the text then starts with the listing, as for -h.
  const auto stop = [&](Status status, std::string line) {
    if (!line.empty()) line += '\n';
    line += helpListing(programName, defs);
    line.append(helpTail);
    return std::unexpected(OptionsStop{static_cast<int>(status), std::move(line)});
  };

  OptionValues values;
  // The three tables run parallel to defs: index k means the same option in each.
  values.text.resize(defs.size());
  values.on.resize(defs.size());
  values.given.resize(defs.size());
  for (std::size_t k = 0; k < defs.size(); ++k) {
    if (defs[k].kind == OptionKind::text)
      values.text[k] = std::string(defs[k].defaultText);
    else
      values.on[k] = defs[k].defaultOn;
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
    if (name.empty() || name[0] == '-' || name[0] == '=') return stop(Status::stopped, "bad flag syntax: " + arg);
    // From here i is the argument after the option, which a text option may take as its value.
    ++i;

    std::optional<std::string_view> joined;
    // Only the first '=' splits: "-a=b=c" gives name "a" and value "b=c". "-a=" gives a present
    // but empty value, so the next argument is not taken.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      joined = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    // The table is searched before the built-in help names, so a program may define its own "h" or
    // "help".
    const OptionDef* def = findOption(defs, name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return stop(Status::success, "");
      return stop(Status::stopped, "flag provided but not defined: -" + std::string(name));
    }
    const auto k = static_cast<std::size_t>(def - defs.data());
    // Tells an option set to its default value from one left out. A repeated option overwrites its
    // earlier value.
    values.given[k] = true;

    if (def->kind == OptionKind::toggle) {
      // A switch never takes the next argument as its value.
      bool on = true;
      if (joined) {
        const std::optional<bool> value = parseSwitchValue(*joined);
        if (!value)
          return stop(Status::stopped, "invalid boolean value " + codec::quote(*joined) + " for -" +
                                           std::string(name) + ": parse error");
        on = *value;
      }
      values.on[k] = on;
      continue;
    }

    if (joined) {
      values.text[k] = std::string(*joined);
    } else if (i < args.size()) {
      values.text[k] = args[i++];  // taken whatever it looks like
    } else {
      return stop(Status::stopped, "flag needs an argument: -" + std::string(name));
    }
  }
  // Here i is the first argument not consumed, already past a "--"; at the end of args the list is
  // empty.
  values.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return values;
}

}  // namespace tve::cli
