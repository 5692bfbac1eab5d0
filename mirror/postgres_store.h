#pragma once
// The mirror's store in a PostgreSQL schema, shared by a fleet of machines.
//
// The mirror lives in the connection's current schema (the first of its
// search_path). A sync needs to create tables there (or own them already);
// a reader needs no more than this, run once by the owner:
//
//   CREATE ROLE mirror_reader LOGIN PASSWORD '...';
//   GRANT USAGE ON SCHEMA mirror_schema_name TO mirror_reader;
//   GRANT SELECT ON ALL TABLES IN SCHEMA mirror_schema_name TO mirror_reader;
//
// (mirror_schema_name: the schema, often public; the GRANT covers the tables
// there when it runs, so run it after the first sync.) lookup, alarms, status
// and the batch's -offline run read-only with it.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mirror/store.h"

namespace tve::mirror {

// Whether a -db value names a PostgreSQL database (a libpq connection URI)
// rather than a SQLite file.
bool isPostgresURI(std::string_view db);

// The URI as every message shows it: the password of its user info and of a
// password= parameter as "***".
std::string shownPostgresURI(std::string_view uri);

struct PostgresOpen {
  bool write = false;   // false: nothing is written, the session is read-only
  bool create = false;  // the schema's tables are created when it holds none of them
  bool lock = false;   // take the mirror's sync lock, held while the store lives
  bool shared = false;  // shared with other holders (share workers), not alone
  bool waitForLock = false;
};

// The mirror at uri, named shown (shownPostgresURI) in its messages.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& uri, const std::string& shown,
                                                 const PostgresOpen& how);

}  // namespace tve::mirror
