#pragma once
#include <span>
#include <string>

namespace tve::cli::batch {

// The whole batch: settings, the first reading of every file, one pass
// through the log with the checks alongside, the results in order, the
// summary. Returns the exit status, the highest of any file's.
int run(std::span<const std::string> argv);

}  // namespace tve::cli::batch
