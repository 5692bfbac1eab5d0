#pragma once
// The mirror's store in one SQLite file.

#include <memory>
#include <string>

#include "base/error.h"
#include "mirror/store.h"

namespace tve::mirror {

// The mirror at path. write=false: the file must be a mirror, and nothing is
// written to it. write=true: a missing or empty file becomes a new mirror
// (its schema written in one transaction).
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path, bool write);

}  // namespace tve::mirror
