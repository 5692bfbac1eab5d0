#pragma once
// tavrel-log-mirror watch: a sync now and then every -every, the events of a
// watch list and every alarm as they happen, until SIGINT or SIGTERM.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/common/options.h"

namespace tve::cli::logmirror {

// -db, taken by every command.
inline constexpr OptionDef dbOption{
    "db", OptionKind::text,
    "The mirror: a SQLite file, or a PostgreSQL database by its postgres:// or postgresql:// URI", "", false,
    "file|uri"};
// -fetchers, taken by sync, audit and watch.
inline constexpr OptionDef fetchersOption{
    "fetchers", OptionKind::text,
    "Connections the paging's requests go out on, the pages after the one awaited guessed and fetched ahead (1 to 64)",
    "1", false, "int"};
// Its value, or a usage error's line.
Result<unsigned> fetchersValue(const std::string& text);

// In byte order of the names.
// The checks are sync's, with the -chain the mirror recorded (global on a
// new one) and the default -sample.
inline constexpr std::array<OptionDef, 9> watchOptions = {{
    dbOption,
    {"every", OptionKind::text, "Time between syncs (60s, 1m30s, 500ms)", "60s", false, "duration"},
    {"exec", OptionKind::text,
     "Run this command (with /bin/sh -c) once per entry event and per alarm: the event's JSON on its standard input",
     "", false, "command"},
    {"exec-timeout", OptionKind::text, "A command still running after this is killed, and tried again later", "60s",
     false, "duration"},
    fetchersOption,
    {"from-start", OptionKind::toggle,
     "On a mirror no watch has followed yet, report the entries already stored and those of the first sync too"},
    {"json", OptionKind::toggle, "Events as one JSON object a line"},
    {"log", OptionKind::text, "Transparency log base URL", "", false, "url"},
    {"match", OptionKind::text,
     "The watch list: lines \"nonce TEXT\", \"key KEY-ID\", \"tenant TEXT\", \"kind TEXT\"; SIGHUP reads it again", "",
     false, "file"},
}};

inline constexpr std::string_view watchUsage =
    "usage: tavrel-log-mirror watch -log URL -db FILE [-every 60s] [-match FILE] [-exec COMMAND] "
    "[-exec-timeout 60s] [-fetchers N] [-json] [-from-start]\n";

int runWatch(const OptionValues& values, std::string_view name, std::span<const OptionDef> options,
             std::string_view usage);

}  // namespace tve::cli::logmirror
