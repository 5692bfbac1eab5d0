#include "cmd/tavrel-verify-eat-batch/options.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "base/build_config.h"
#include "base/io.h"
#include "base/text.h"
#include "cmd/common/steps.h"
#include "codec/quote.h"

namespace tve::cli::batch {
namespace {

enum Index { iFilesFrom, iThreads, iJson, iKeys, iLog, iPubkey, iVersion };

// Kept in byte order of the names: the help listing lists them in this order.
constexpr std::array<OptionDef, 7> kOptions = {{
    {"files-from", OptionKind::text, "Read more evidence paths from this file, one a line (- for standard input)"},
    {"j", OptionKind::text, "Run the checks on this many threads, 1 to 256 (default: the processors available)", "",
     false, "int"},
    {"json", OptionKind::toggle, "Write one JSON object a line instead of text"},
    {"keys", OptionKind::text,
     "File of \"KEY-ID HEX\" lines: the key for each entry's public_key_id (- for standard input)"},
    {"log", OptionKind::text, "Transparency log base URL", build::defaultLogURL},
    {"pubkey", OptionKind::text, "Hub Ed25519 public key (hex, 32 bytes), for the key ids that -keys does not list"},
    {"version", OptionKind::toggle, "Print the version and exit"},
}};

static_assert(std::is_sorted(kOptions.begin(), kOptions.end(),
                             [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; }));

constexpr std::string_view usageLine = "usage: tavrel-verify-eat-batch [options] <eat.json>...\n";

std::unexpected<SettingsStop> usageError(std::string line) {
  line += '\n';
  return std::unexpected(SettingsStop{static_cast<int>(Status::stopped), std::move(line)});
}

unsigned processorsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::string> readNamed(const std::string& path) {
  if (path == "-") return readToEnd(STDIN_FILENO, path, 0);
  return readWholeFile(path);
}

// The lines of text: a final CR removed from each; the last one counts even
// without its line feed.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

Result<std::map<std::string, std::string>> readKeys(const std::string& path) {
  auto text = readNamed(path);
  if (!text) return fail(cat("read keys: ", text.error().text));
  std::map<std::string, std::string> keys;
  std::map<std::string, std::size_t> lineOf;
  std::size_t number = 0;
  for (std::string_view line : linesOf(*text)) {
    ++number;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      if (isBlank(line[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < line.size() && !isBlank(line[j])) ++j;
      fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.empty() || fields.front().front() == '#') continue;
    const std::string where = cat("keys ", path, " line ", number, ": ");
    if (fields.size() != 2) return fail(cat(where, "want KEY-ID HEX, two fields"));
    const std::string_view hex = fields[1];
    const bool hexDigits = std::all_of(hex.begin(), hex.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (hex.size() != 64 || !hexDigits) return fail(cat(where, "the key is not 64 hexadecimal digits"));
    const std::string id(fields[0]);
    if (auto [at, added] = lineOf.emplace(id, number); !added)
      return fail(cat(where, "key id ", codec::quote(id), " given twice (first on line ", at->second, ")"));
    keys.emplace(id, std::string(hex));
  }
  return keys;
}

}  // namespace

std::string helpText(std::string_view programName) {
  return cat(helpListing(programName, kOptions), usageLine);
}

std::expected<Settings, SettingsStop> readSettings(std::string_view programName, std::span<const std::string> args) {
  auto values = parseOptions(programName, kOptions, args, usageLine);
  if (!values) return std::unexpected(SettingsStop{values.error().status, std::move(values.error().text)});
  if (values->on[iVersion])
    return std::unexpected(SettingsStop{0, cat("tavrel-verify-eat-batch ", build::version, "\n"), true});

  Settings s;
  s.logURL = std::move(values->text[iLog]);
  s.pubkeyHex = std::move(values->text[iPubkey]);
  s.json = values->on[iJson];

  const std::string& threads = values->text[iThreads];
  if (!values->given[iThreads]) {
    s.threads = std::min(256u, processorsAvailable());
  } else {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
    if (ec != std::errc{} || end != threads.data() + threads.size() || n < 1 || n > 256)
      return usageError(cat("invalid value ", codec::quote(threads), " for -j: want a number from 1 to 256"));
    s.threads = n;
  }

  const std::string& keysPath = values->text[iKeys];
  const std::string& listPath = values->text[iFilesFrom];
  if (keysPath == "-" && listPath == "-") return usageError("-keys - and -files-from - cannot both read standard input");
  if (!keysPath.empty()) {
    auto keys = readKeys(keysPath);
    if (!keys) return usageError(std::move(keys.error().text));
    s.keys = std::move(*keys);
  }

  s.paths = std::move(values->positional);
  if (!listPath.empty()) {
    auto list = readNamed(listPath);
    if (!list) return usageError(cat("read files-from: ", list.error().text));
    for (std::string_view line : linesOf(*list))
      if (!line.empty()) s.paths.emplace_back(line);
  }
  if (s.paths.empty()) return std::unexpected(SettingsStop{static_cast<int>(Status::stopped), std::string(usageLine)});
  return s;
}

}  // namespace tve::cli::batch
