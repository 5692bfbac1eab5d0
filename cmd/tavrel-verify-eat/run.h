#pragma once
#include <span>
#include <string>

#include "cmd/common/output.h"

namespace tve::cli {

// The whole run: options, the steps in order, the report. Returns the exit
// status; every message and report line has been written when it returns.
int run(std::span<const std::string> argv);

}  // namespace tve::cli
