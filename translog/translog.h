#pragma once
// The transparency log service as the program reads it: its records, the
// entry lookup by nonce and the key-id resolution.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codec/rfc3339.h"
#include "http/client.h"
#include "json/record.h"

namespace tve::translog {

// One entry of the log. Text fields hold what the service sent, decoded.
struct LogEntry {
  std::int64_t id = 0;
  std::string kind;
  std::string tenantId;
  std::string subjectRef;
  std::string payloadHash;
  std::string prevEntryHash;
  std::string thisEntryHash;
  std::string signature;
  std::string publicKeyId;
  codec::DateTime createdAt;  // the zero time when absent
};

// One page of the entry listing as the lookup reads it: every text stays a
// view into the body, decoded only for the entry that is kept, so that
// reading a page allocates nothing per entry. The body must outlive the page.
struct LogEntryView {
  std::int64_t id = 0;
  json::EncodedText kind, tenantId, subjectRef, payloadHash, prevEntryHash, thisEntryHash, signature, publicKeyId;
  codec::DateTime createdAt;
};
struct LogPage {
  std::vector<LogEntryView> entries;
  std::int64_t lastId = 0;
};

// Reads a page document into page, whose earlier contents are dropped (the
// entry list keeps its capacity from page to page): `arrived` bytes at data so
// far, more from `more` as they arrive (see json::Scanner; nullptr: the whole
// document is there).
Result<void> readLogPage(const char* data, std::size_t arrived, json::Arrival* more, LogPage& page);

// The entry with its texts decoded.
LogEntry decodeEntry(const LogEntryView& view);

// The URL of the entry listing's page after cursor, as the lookup requests it.
std::string pageURL(std::string_view logURL, std::int64_t cursor);
// The URL of the key listing.
std::string keyListingURL(std::string_view logURL);

// Requests the page after cursor under the lookup's 30-second limit and reads
// it while it arrives. On success the page's views point into client.body(),
// whose whole bytes are *body (when body is not null), until the next request.
// An error is the lookup's.
Result<void> fetchLogPage(http::Client& client, std::string_view logURL, std::int64_t cursor, LogPage& page,
                          std::string_view* body);

// Pages through the entry listing at logURL from cursor 0, each page under
// the lookup's 30-second limit and read while it arrives, and calls onPage for
// every page read, in order (the page's views hold only during the call).
// Stops when onPage returns false or the listing ends (a last_id equal to the
// cursor just used, or no entries). A last_id below the cursor just used
// that is not below every cursor sent before would lead back over pages
// already read: the lookup fails. An error is the lookup's.
Result<void> forEachPage(http::Client& client, std::string_view logURL,
                         const std::function<bool(const LogPage&)>& onPage);

// The first entry whose subject reference equals nonce byte for byte.
Result<LogEntry> findEntry(http::Client& client, std::string_view logURL, std::string_view nonce);
// The lookup's error for a log that ends without the nonce.
Error nonceNotFound(std::string_view nonce);

// The key listing document and its elements.
struct KeyRecord {
  std::string publicKeyId;
};
struct KeyListing {
  std::vector<KeyRecord> keys;
};

// Reads a key listing document.
Result<KeyListing> readKeyListing(std::string_view body);

// The key listing of the service at logURL: no overall time limit, but a
// listing that stalls for 120 s, or that arrives at less than 1 byte a second
// over 120 s, is cut.
Result<KeyListing> fetchKeyListing(http::Client& client, std::string_view logURL);

// What the key-id resolution says about id, given the outcome of the listing
// request, or nullptr where none was made: an empty id needs none, and its
// listing is not looked at. The listing names key ids but carries no keys,
// so every outcome is an error; keyDistributionHost is the site that
// publishes the keys themselves.
Error keyIdError(const Result<KeyListing>* listing, std::string_view id, std::string_view keyDistributionHost);

// fetchKeyListing (not for an empty id), then keyIdError.
Error resolvePubKey(http::Client& client, std::string_view logURL, std::string_view id,
                    std::string_view keyDistributionHost);

}  // namespace tve::translog
