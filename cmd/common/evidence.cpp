/*
 * Fills an EvidenceRecord from JSON by a constant table that ties each member's name to a struct
 * field; reading one more member takes a new field and a new entry in eatFields.
 */
#include "cmd/common/evidence.h"

#include <array>

#include "json/record.h"

namespace tve::cli {
namespace {

constexpr std::array eatFields{
    json::textField<&EvidenceRecord::nonce>("nonce", "Nonce"),
    json::textField<&EvidenceRecord::signature>("signature", "Signature"),
};
constexpr json::RecordType<EvidenceRecord> eatType{"eatDocument", eatFields};

}  // namespace

Result<EvidenceRecord> readEatDocument(std::string_view bytes) {
  EvidenceRecord eat;
  if (auto r = json::readRecord(bytes, eatType, &eat); !r) return std::unexpected(std::move(r.error()));
  return eat;
}

}  // namespace tve::cli
