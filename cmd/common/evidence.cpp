#include "cmd/common/evidence.h"

#include <array>

#include "json/record.h"

namespace tve::cli {
namespace {

constexpr std::array eatFields{
    json::textField<&eatDocument::Nonce>("nonce", "Nonce"),
    json::textField<&eatDocument::Signature>("signature", "Signature"),
};
constexpr json::RecordType<eatDocument> eatType{"eatDocument", eatFields};

}  // namespace

Result<eatDocument> readEatDocument(std::string_view bytes) {
  eatDocument eat;
  if (auto r = json::readRecord(bytes, eatType, &eat); !r) return std::unexpected(std::move(r.error()));
  return eat;
}

}  // namespace tve::cli
