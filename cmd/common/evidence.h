#pragma once
// The evidence record as the verification reads it: its nonce and its
// signature, by the record reader's rules (json/record.h); every other member
// is left to the canonical form. The fuzz properties read evidence through
// this very unit, so that a change here is fuzzed too.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tve::cli {

struct EvidenceRecord {
  std::string nonce;
  std::string signature;
};

// The record read from the evidence's bytes; errors are the reader's
// ("json: ..."), and messages name the record EvidenceRecord.
Result<EvidenceRecord> readEatDocument(std::string_view bytes);

}  // namespace tve::cli
