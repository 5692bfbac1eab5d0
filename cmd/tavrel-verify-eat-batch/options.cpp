#include "cmd/tavrel-verify-eat-batch/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>

#include "base/build_config.h"
#include "base/text.h"
#include "cmd/common/entry.h"
#include "cmd/common/steps.h"
#include "codec/hex.h"
#include "codec/quote.h"

namespace tve::cli::batch {
namespace {

enum Index { iFilesFrom, iFiles0From, iThreads, iJson, iKeys, iLog, iMirror, iOffline, iPubkey, iQuiet, iVersion };

// Kept in byte order of the names: the help listing lists them in this order.
constexpr std::array<OptionDef, 11> kOptions = {{
    {"files-from", OptionKind::text, "Read more evidence paths from this file, one a line (- for standard input)"},
    {"files0-from", OptionKind::text,
     "Read more evidence paths from this file, each ended by a NUL byte as find -print0 writes them (- for standard "
     "input)"},
    {"j", OptionKind::text, "Run the checks on this many threads, 1 to 256 (default: the processors available)", "",
     false, "int"},
    {"json", OptionKind::toggle, "Write one JSON object a line instead of text"},
    {"keys", OptionKind::text,
     "File of \"KEY-ID HEX\" lines: the key for each entry's public_key_id (- for standard input)"},
    {"log", OptionKind::text, "Transparency log base URL", build::defaultLogURL},
    {"mirror", OptionKind::text,
     "Mirror of the log kept by tavrel-log-mirror (a SQLite file, or a postgres:// URI): sync it first, then look the "
     "nonces up in it"},
    {"offline", OptionKind::toggle, "With -mirror: send no request, look up in the mirror as of its last sync"},
    {"pubkey", OptionKind::text, "Hub Ed25519 public key (hex, 32 bytes), for the key ids that -keys does not list"},
    {"q", OptionKind::toggle, "Write no result for the files that verified (the summary still)"},
    {"version", OptionKind::toggle, "Print the version and exit"},
}};

static_assert(std::is_sorted(kOptions.begin(), kOptions.end(),
                             [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; }));

constexpr std::string_view usageLine = "usage: tavrel-verify-eat-batch [options] <eat.json>...\n";

std::unexpected<SettingsStop> usageError(std::string line) {
  line += '\n';
  return std::unexpected(SettingsStop{static_cast<int>(Status::stopped), std::move(line)});
}

// Hands each record of the named list file ("-": standard input) to
// onRecord as it arrives, with its number from 1: the bytes before each
// separator, and the bytes after the last one when there are any. Only the
// record being read is held. The first error ends the reading: onRecord's as
// it is, the file's as "read LIST: ...".
template <class OnRecord>
Result<void> forEachRecord(std::string_view list, const std::string& path, char separator, OnRecord&& onRecord) {
  const bool stdinput = path == "-";
  const int fd = stdinput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(cat("read ", list, ": open ", path, ": ", std::strerror(errno)));
  std::string chunk(std::size_t{1} << 16, '\0');
  std::string partial;  // a record that began in an earlier chunk
  std::size_t number = 0;
  Result<void> result;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(cat("read ", list, ": read ", path, ": ", std::strerror(errno)));
      break;
    }
    if (n == 0) {
      if (!partial.empty()) result = onRecord(std::string_view(partial), ++number);
      break;
    }
    std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
    for (std::size_t end; result && (end = rest.find(separator)) != std::string_view::npos;
         rest.remove_prefix(end + 1)) {
      if (partial.empty()) {
        result = onRecord(rest.substr(0, end), ++number);
      } else {
        partial.append(rest.substr(0, end));
        result = onRecord(std::string_view(partial), ++number);
        partial.clear();
      }
    }
    if (!result) break;
    partial.append(rest);
  }
  if (!stdinput) ::close(fd);
  return result;
}

// A line of a list: a final CR removed.
std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Why a key id or key cannot be what the log's entries name, if it cannot: a
// byte-order mark (an editor's, at the start of the file) or a control
// character would otherwise make a key id that no entry matches.
std::optional<std::string_view> unfitFor(std::string_view field) {
  if (field.find("\xEF\xBB\xBF") != std::string_view::npos) return "a byte-order mark";
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto b = static_cast<unsigned char>(field[i]);
    const bool c1 = b == 0xC2 && i + 1 < field.size() && static_cast<unsigned char>(field[i + 1]) < 0xA0 &&
                    static_cast<unsigned char>(field[i + 1]) >= 0x80;
    if (b < 0x20 || b == 0x7F || c1) return "a control character";
  }
  return std::nullopt;
}

Result<std::map<std::string, std::string>> readKeys(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::map<std::string, std::size_t> lineOf;
  const auto onLine = [&](std::string_view text, std::size_t number) -> Result<void> {
    const std::string_view line = withoutCR(text);
    std::array<std::string_view, 3> fields;  // a third one is one too many
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size() && count < fields.size();) {
      if (isBlank(line[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < line.size() && !isBlank(line[j])) ++j;
      fields[count++] = line.substr(i, j - i);
      i = j;
    }
    if (count == 0 || fields.front().front() == '#') return {};
    const std::string where = cat("keys ", path, " line ", number, ": ");
    for (std::size_t f = 0; f < std::min<std::size_t>(count, 2); ++f) {
      if (const auto why = unfitFor(fields[f]))
        return fail(cat(where, f == 0 ? "the key id " : "the key ", codec::quote(fields[f]), " holds ", *why));
    }
    if (count != 2) return fail(cat(where, "want KEY-ID HEX, two fields"));
    const std::string_view hex = fields[1];
    const bool hexDigits =
        std::all_of(hex.begin(), hex.end(), [](char c) { return codec::hexValue(static_cast<unsigned char>(c)) >= 0; });
    if (hex.size() != 64 || !hexDigits) return fail(cat(where, "the key is not 64 hexadecimal digits"));
    const std::string id(fields[0]);
    if (auto [at, added] = lineOf.emplace(id, number); !added)
      return fail(cat(where, "key id ", codec::quote(id), " given twice (first on line ", at->second, ")"));
    keys.emplace(id, std::string(hex));
    return {};
  };
  if (auto read = forEachRecord("keys", path, '\n', onLine); !read) return std::unexpected(std::move(read.error()));
  return keys;
}

// The lines of -files-from, empty ones skipped, into paths. A line holding a
// NUL byte is refused: opened, it would name the path before the NUL, and
// its result would be reported for the whole line.
Result<void> readLines(const std::string& path, PathList& paths) {
  return forEachRecord("files-from", path, '\n', [&](std::string_view text, std::size_t number) -> Result<void> {
    const std::string_view line = withoutCR(text);
    if (line.find('\0') != std::string_view::npos)
      return fail(cat("files-from ", path, " line ", number,
                      ": a path cannot hold a NUL byte (for paths ended by NUL bytes: -files0-from)"));
    if (!line.empty()) paths.add(line);
    return {};
  });
}

// The paths of -files0-from, each ended by a NUL byte (the last one may do
// without), exactly as given.
Result<void> readNulEnded(const std::string& path, PathList& paths) {
  return forEachRecord("files0-from", path, '\0', [&](std::string_view name, std::size_t number) -> Result<void> {
    if (name.empty()) return fail(cat("files0-from ", path, ": path ", number, " is empty"));
    paths.add(name);
    return {};
  });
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
  s.logGiven = values->given[iLog];
  s.pubkeyHex = std::move(values->text[iPubkey]);
  s.json = values->on[iJson];
  s.quiet = values->on[iQuiet];
  s.mirrorPath = std::move(values->text[iMirror]);
  s.offline = values->on[iOffline];
  if (s.offline && !values->given[iMirror]) return usageError("-offline needs -mirror: the mirror to read");
  if (values->given[iMirror] && s.mirrorPath.empty()) return usageError("-mirror needs a file name");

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

  // Standard input can serve one of the lists.
  const std::array<Index, 3> lists = {iKeys, iFilesFrom, iFiles0From};
  for (std::size_t a = 0; a < lists.size(); ++a)
    for (std::size_t b = a + 1; b < lists.size(); ++b)
      if (values->text[lists[a]] == "-" && values->text[lists[b]] == "-")
        return usageError(cat("-", kOptions[lists[a]].name, " - and -", kOptions[lists[b]].name,
                              " - cannot both read standard input"));

  try {
    if (const std::string& keysPath = values->text[iKeys]; !keysPath.empty()) {
      auto keys = readKeys(keysPath);
      if (!keys) return usageError(std::move(keys.error().text));
      s.keys = std::move(*keys);
    }
    for (const std::string& path : values->positional) s.paths.add(path);
    if (const std::string& listPath = values->text[iFilesFrom]; !listPath.empty()) {
      if (auto read = readLines(listPath, s.paths); !read) return usageError(std::move(read.error().text));
    }
    if (const std::string& listPath = values->text[iFiles0From]; !listPath.empty()) {
      if (auto read = readNulEnded(listPath, s.paths); !read) return usageError(std::move(read.error().text));
    }
  } catch (const std::bad_alloc&) {
    return usageError("read the lists: out of memory");
  }
  // A list that names no file is a quiet day, not a mistake; no path and no
  // list at all is.
  const bool listGiven = !values->text[iFilesFrom].empty() || !values->text[iFiles0From].empty();
  if (s.paths.empty() && !listGiven)
    return std::unexpected(SettingsStop{static_cast<int>(Status::stopped), std::string(usageLine)});
  return s;
}

}  // namespace tve::cli::batch
