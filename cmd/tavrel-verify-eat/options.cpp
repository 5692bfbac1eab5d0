/*
 * Ties this program's own option table to the shared parser and listing code. The parser returns
 * values by table position, and parseOptions moves each one into its named field of Options,
 * passing a parse stop through unchanged.
 */
#include "cmd/tavrel-verify-eat/options.h"

#include <algorithm>
#include <array>

#include "base/build_config.h"

namespace tve::cli {
namespace {

// Each enumerator is the row number of its option in kOptions. The static_assert below checks only
// the order of the names, so adding a row means renumbering here too, or values land in the wrong
// field.
enum Index { iLog, iPubkey, iPubkeyID, iVerbose };

// Kept in byte order of the names: the help listing lists them in this order.
constexpr std::array<OptionDef, 4> kOptions = {{
    {"log", OptionKind::text, "Transparency log base URL", build::defaultLogURL},
    {"pubkey", OptionKind::text, "Hub Ed25519 public key (hex, 32 bytes)"},
    {"pubkey-id", OptionKind::text, "Public key id (16-char fingerprint, fetched from /transparency/keys)"},
    {"v", OptionKind::toggle, "Print intermediate state"},
}};

static_assert(std::is_sorted(kOptions.begin(), kOptions.end(),
                             [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; }));

}  // namespace

std::string helpListing(std::string_view programName) { return helpListing(programName, kOptions); }

std::expected<Options, OptionsStop> parseOptions(std::string_view programName, std::span<const std::string> args) {
  auto values = parseOptions(programName, kOptions, args);
  if (!values) return std::unexpected(std::move(values.error()));
  return Options{.logURL = std::move(values->text[iLog]),
                 .pubkeyHex = std::move(values->text[iPubkey]),
                 .pubkeyID = std::move(values->text[iPubkeyID]),
                 .verbose = values->on[iVerbose],
                 .positional = std::move(values->positional)};
}

}  // namespace tve::cli
