#include "translog/translog.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "http/client.h"
#include "http/url.h"
#include "json/record.h"

namespace tve::translog {

namespace {

using json::dateTimeField;
using json::encodedTextField;
using json::integerField;
using json::listField;
using json::textField;

// The messages name the records as logEntry and logPage.
constexpr std::array entryFields{
    integerField<&LogEntryView::id>("id", "ID"),
    encodedTextField<&LogEntryView::kind>("kind", "Kind"),
    encodedTextField<&LogEntryView::tenantId>("tenant_id", "TenantID"),
    encodedTextField<&LogEntryView::subjectRef>("subject_ref", "SubjectRef"),
    encodedTextField<&LogEntryView::payloadHash>("payload_hash", "PayloadHash"),
    encodedTextField<&LogEntryView::prevEntryHash>("prev_entry_hash", "PrevEntryHash"),
    encodedTextField<&LogEntryView::thisEntryHash>("this_entry_hash", "ThisEntryHash"),
    encodedTextField<&LogEntryView::signature>("signature", "Signature"),
    encodedTextField<&LogEntryView::publicKeyId>("public_key_id", "PublicKeyID"),
    dateTimeField<&LogEntryView::createdAt>("created_at", "CreatedAt"),
};
constexpr json::RecordType<LogEntryView> entryType{"logEntry", entryFields};

constexpr std::array pageFields{
    listField<&LogPage::entries>("entries", "Entries", entryType),
    integerField<&LogPage::lastId>("last_id", "LastID"),
};
constexpr json::RecordType<LogPage> pageType{"logPage", pageFields};

constexpr std::array keyRecordFields{
    textField<&KeyRecord::publicKeyId>("public_key_id", "PublicKeyID"),
};
constexpr json::RecordType<KeyRecord> keyRecordType{"keyRecord", keyRecordFields};

constexpr std::array keyListingFields{
    listField<&KeyListing::keys>("keys", "Keys", keyRecordType),
};
constexpr json::RecordType<KeyListing> keyListingType{"keyListing", keyListingFields};

// Each page request, redirects and the whole body included, gets this long.
constexpr std::chrono::milliseconds pageRequestLimit{30000};
// The key listing has no overall limit, but a service that goes silent, or
// that trickles, must not hold the program forever.
constexpr http::Limits keyListingLimits{.stall = std::chrono::milliseconds{120000},
                                        .slowWindow = std::chrono::milliseconds{120000}};

// The scanner's way to wait for more of a page: the body as it arrives.
class BodyArrival final : public json::Arrival {
 public:
  explicit BodyArrival(http::Body& body) : body_(body) {}
  std::size_t waitBeyond(std::size_t have) override { return body_.waitBeyond(have); }

 private:
  http::Body& body_;
};

// logURL without any trailing "/".
std::string_view trimBase(std::string_view logURL) {
  while (!logURL.empty() && logURL.back() == '/') logURL.remove_suffix(1);
  return logURL;
}

// Reads a page while it arrives. Whatever the reading finds, the transfer
// runs to its end (so that the next page reuses the connection) and its
// outcome comes first: a body over the size bound fails the request.
Result<void> readArrivingPage(http::Body& body, LogPage& page) {
  BodyArrival more(body);
  auto read = readLogPage(body.data(), body.waitBeyond(0), &more, page);
  if (auto whole = body.whole(); !whole) return std::unexpected(whole.error());
  return read;
}

std::string listingGoesBack(std::int64_t lastID, std::int64_t cursor) {
  return cat("listing goes backwards: last_id ", lastID, " after cursor ", cursor);
}

}  // namespace

Result<void> readLogPage(const char* data, std::size_t arrived, json::Arrival* more, LogPage& page) {
  page.entries.clear();
  page.lastId = 0;
  return json::readRecord(data, arrived, more, pageType, &page);
}

LogEntry decodeEntry(const LogEntryView& view) {
  return LogEntry{.id = view.id,
                  .kind = view.kind.decoded(),
                  .tenantId = view.tenantId.decoded(),
                  .subjectRef = view.subjectRef.decoded(),
                  .payloadHash = view.payloadHash.decoded(),
                  .prevEntryHash = view.prevEntryHash.decoded(),
                  .thisEntryHash = view.thisEntryHash.decoded(),
                  .signature = view.signature.decoded(),
                  .publicKeyId = view.publicKeyId.decoded(),
                  .createdAt = view.createdAt};
}

std::string pageURL(std::string_view logURL, std::int64_t cursor) {
  return cat(trimBase(logURL), "/api/v1/transparency/log?after=", cursor, "&limit=1000");
}

std::string keyListingURL(std::string_view logURL) { return cat(trimBase(logURL), "/api/v1/transparency/keys"); }

Result<void> fetchLogPage(http::Client& client, std::string_view logURL, std::int64_t cursor, LogPage& page,
                          std::string_view* body) {
  auto url = http::parseUrl(pageURL(logURL, cursor));
  if (!url) return std::unexpected(url.error());
  auto status = client.send(*url, http::Limits{.overall = pageRequestLimit});
  if (!status) return std::unexpected(status.error());
  if (*status != 200) {
    auto whole = client.body().whole();
    if (!whole) return std::unexpected(whole.error());
    return fail(cat("http ", *status, ": ", *whole));
  }
  if (auto read = readArrivingPage(client.body(), page); !read) return read;
  if (body) *body = *client.body().whole();
  return {};
}

Result<void> forEachPage(http::Client& client, std::string_view logURL,
                         const std::function<bool(const LogPage&)>& onPage) {
  // One entry list serves every page.
  LogPage page;
  std::int64_t cursor = 0;
  // The lowest cursor sent so far. A last_id may go below the cursor just
  // sent only to go below every cursor sent: anything else leads back into
  // pages already listed, and a log that answers so would be paged forever.
  std::int64_t lowest = 0;
  for (;;) {
    if (auto fetched = fetchLogPage(client, logURL, cursor, page, nullptr); !fetched) return fetched;
    if (!onPage(page)) return {};
    // The page just read is looked at before the end test, so the last page counts too.
    if (page.lastId == cursor || page.entries.empty()) return {};
    if (page.lastId < cursor) {
      if (page.lastId >= lowest) return fail(listingGoesBack(page.lastId, cursor));
      lowest = page.lastId;
    }
    cursor = page.lastId;
  }
}

Error nonceNotFound(std::string_view nonce) { return Error{cat("nonce ", nonce, " not found in transparency log")}; }

Result<LogEntry> findEntry(http::Client& client, std::string_view logURL, std::string_view nonce) {
  std::optional<LogEntry> found;
  auto paged = forEachPage(client, logURL, [&](const LogPage& page) {
    for (const LogEntryView& e : page.entries) {
      if (e.subjectRef.equals(nonce)) {
        found = decodeEntry(e);
        return false;
      }
    }
    return true;
  });
  if (!paged) return std::unexpected(paged.error());
  if (!found) return std::unexpected(nonceNotFound(nonce));
  return std::move(*found);
}

Result<KeyListing> readKeyListing(std::string_view body) {
  KeyListing listing;
  if (auto r = json::readRecord(body, keyListingType, &listing); !r) return std::unexpected(r.error());
  return listing;
}

Result<KeyListing> fetchKeyListing(http::Client& client, std::string_view logURL) {
  auto url = http::parseUrl(keyListingURL(logURL));
  if (!url) return std::unexpected(url.error());
  auto status = client.send(*url, keyListingLimits);
  if (!status) return std::unexpected(status.error());
  auto body = client.body().whole();
  if (!body) return std::unexpected(body.error());
  if (*status != 200) return fail(cat("http ", *status));
  return readKeyListing(*body);
}

Error keyIdError(const Result<KeyListing>* listing, std::string_view id, std::string_view keyDistributionHost) {
  if (id.empty()) return Error{"no public_key_id available"};
  if (listing == nullptr) return Error{cat("pubkey id ", id, ": no key listing was fetched")};
  if (!*listing) return listing->error();
  for (const KeyRecord& k : (*listing)->keys) {
    if (k.publicKeyId == id) {
      return Error{cat("found fingerprint ", id, " in log but full pubkey must be fetched from ", keyDistributionHost,
                       "/keys/", id, ".pub")};
    }
  }
  return Error{cat("pubkey id ", id, " not in transparency log")};
}

Error resolvePubKey(http::Client& client, std::string_view logURL, std::string_view id,
                    std::string_view keyDistributionHost) {
  if (id.empty()) return keyIdError(nullptr, id, keyDistributionHost);
  const Result<KeyListing> listing = fetchKeyListing(client, logURL);
  return keyIdError(&listing, id, keyDistributionHost);
}

}  // namespace tve::translog
