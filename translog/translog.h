#pragma once
// The transparency log service as the program reads it: its records and the
// entry lookup by nonce.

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
struct logEntry {
  std::int64_t ID = 0;
  std::string Kind;
  std::string TenantID;
  std::string SubjectRef;
  std::string PayloadHash;
  std::string PrevEntryHash;
  std::string ThisEntryHash;
  std::string Signature;
  std::string PublicKeyID;
  codec::DateTime CreatedAt;  // the zero time when absent
};

// One page of the entry listing.
struct logPage {
  std::vector<logEntry> Entries;
  std::int64_t LastID = 0;
};

// Reads one page document (a fresh page every time).
Result<logPage> readLogPage(std::string_view body);

// The lookup's reading of a page: the same rules, but every text stays a view
// into the body, decoded only for the entry that is kept, so that reading a
// page allocates nothing per entry. The body must outlive the page.
struct logEntryView {
  std::int64_t ID = 0;
  json::textRef Kind, TenantID, SubjectRef, PayloadHash, PrevEntryHash, ThisEntryHash, Signature, PublicKeyID;
  codec::DateTime CreatedAt;
};
struct logPageView {
  std::vector<logEntryView> Entries;
  std::int64_t LastID = 0;
};

// Reads a page document into page, whose earlier contents are dropped (the
// entry list keeps its capacity from page to page).
Result<void> readLogPage(std::string_view body, logPageView& page);
// The same for a body still arriving: `arrived` bytes at data so far, more
// from `more` (see json::Scanner; nullptr: the whole body is there).
Result<void> readLogPage(const char* data, std::size_t arrived, json::Arrival* more, logPageView& page);

// The entry with its texts decoded.
logEntry decodeEntry(const logEntryView& view);

// Pages through the listing at logURL from cursor 0 on client, reading each
// page while it arrives, and calls onPage for every page read, in order (the
// views are valid only during the call). Stops when onPage returns false or
// the log ends; an error is the lookup's (a URL, the client, a status other
// than 200, a page that does not read).
Result<void> forEachPage(http::Client& client, std::string_view logURL,
                         const std::function<bool(const logPageView&)>& onPage);

// Pages through the listing at logURL from its start and returns the first
// entry whose subject reference equals nonce byte for byte.
Result<logEntry> findEntry(http::Client& client, std::string_view logURL, std::string_view nonce);

// The key listing document and its elements.
struct keyRecord {
  std::string PublicKeyID;
};
struct keyListing {
  std::vector<keyRecord> Keys;
};

// Reads a key listing document.
Result<keyListing> readKeyListing(std::string_view body);

// The key listing request and its reading (no overall time limit, but a
// service that goes silent is given up on).
Result<keyListing> fetchKeyListing(http::Client& client, std::string_view logURL);

// What looking id up in the listing says, given the listing request's outcome
// (not looked at for an empty id, which needs no listing). The listing names
// key ids but carries no keys, so this is always an error telling what was
// found; keyDistributionHost is where the full keys are published.
Error keyIdError(const Result<keyListing>& listing, std::string_view id, std::string_view keyDistributionHost);

// fetchKeyListing (skipped for an empty id), then keyIdError.
Error resolvePubKey(http::Client& client, std::string_view logURL, std::string_view id,
                    std::string_view keyDistributionHost);

// logURL without any trailing "/".
std::string_view trimBase(std::string_view logURL);

}  // namespace tve::translog
