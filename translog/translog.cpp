#include "translog/translog.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"

#include "http/client.h"
#include "http/url.h"
#include "json/record.h"

namespace tve::translog {

namespace {

using json::dateTimeField;
using json::integerField;
using json::listField;
using json::textField;
using json::textRefField;

// The messages name the records as logEntry and logPage.
constexpr std::array entryFields{
    integerField<&logEntryView::ID>("id", "ID"),
    textRefField<&logEntryView::Kind>("kind", "Kind"),
    textRefField<&logEntryView::TenantID>("tenant_id", "TenantID"),
    textRefField<&logEntryView::SubjectRef>("subject_ref", "SubjectRef"),
    textRefField<&logEntryView::PayloadHash>("payload_hash", "PayloadHash"),
    textRefField<&logEntryView::PrevEntryHash>("prev_entry_hash", "PrevEntryHash"),
    textRefField<&logEntryView::ThisEntryHash>("this_entry_hash", "ThisEntryHash"),
    textRefField<&logEntryView::Signature>("signature", "Signature"),
    textRefField<&logEntryView::PublicKeyID>("public_key_id", "PublicKeyID"),
    dateTimeField<&logEntryView::CreatedAt>("created_at", "CreatedAt"),
};
constexpr json::RecordType entryType{"logEntry", entryFields};

constexpr std::array pageFields{
    listField<&logPageView::Entries>("entries", "Entries", entryType),
    integerField<&logPageView::LastID>("last_id", "LastID"),
};
constexpr json::RecordType pageType{"logPage", pageFields};

constexpr std::array keyRecordFields{
    textField<&keyRecord::PublicKeyID>("public_key_id", "PublicKeyID"),
};
constexpr json::RecordType keyRecordType{"keyRecord", keyRecordFields};

constexpr std::array keyListingFields{
    listField<&keyListing::Keys>("keys", "Keys", keyRecordType),
};
constexpr json::RecordType keyListingType{"keyListing", keyListingFields};

// The key listing has no overall limit, but a service that goes silent must
// not hold the program forever.
constexpr std::chrono::seconds keyListingStallLimit{120};

// Reads each page on a thread of its own while the page arrives, so that the
// reading overlaps the transfer. That reading counts only for a body it saw
// whole, once the transfer is over: it is then exactly what reading the body
// afterwards gives. Any other page (gzip, no announced length) is read
// afterwards, into the same entry list.
class PageReader final : public http::BodyWatcher, json::Arrival {
 public:
  PageReader() = default;
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  ~PageReader() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  void begin(const char* data) override {
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return;  // no thread to spare: every page is read once it is there
      }
    }
    {
      std::lock_guard lock(mutex_);
      data_ = data;
      state_.store(0, std::memory_order_relaxed);
      job_ = true;
      done_ = false;
    }
    wake_.notify_all();
  }
  void grew(std::size_t size) override {
    if (!worker_.joinable()) return;
    state_.store(size, std::memory_order_release);
    state_.notify_one();
  }
  void end() override {
    if (!worker_.joinable()) return;
    state_.fetch_or(ended, std::memory_order_release);
    state_.notify_one();
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return done_; });
    seen_ = static_cast<std::size_t>(state_.load(std::memory_order_relaxed) & ~ended);
    seenData_ = data_;
  }

  // The page of body, once its transfer is over; asked once per body. The
  // worker is idle then, so the page may be read here.
  Result<const logPageView*> pageOf(const std::string& body) {
    const bool seenWhole = seenData_ != nullptr && seenData_ == body.data() && seen_ == body.size();
    seenData_ = nullptr;
    if (!seenWhole) result_ = readLogPage(body, page_);
    if (!result_) return std::unexpected(result_.error());
    return &page_;
  }

 private:
  static constexpr std::uint64_t ended = std::uint64_t{1} << 63;

  std::size_t waitBeyond(std::size_t have) override {
    for (;;) {
      const std::uint64_t state = state_.load(std::memory_order_acquire);
      const auto size = static_cast<std::size_t>(state & ~ended);
      if (size > have || (state & ended) != 0) return size;
      state_.wait(state, std::memory_order_acquire);
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ || quit_; });
      if (quit_) return;
      job_ = false;
      const char* data = data_;
      lock.unlock();
      const auto arrived = static_cast<std::size_t>(state_.load(std::memory_order_acquire) & ~ended);
      try {
        result_ = readLogPage(data, arrived, this, page_);
      } catch (const std::bad_alloc&) {
        result_ = fail("out of memory");  // an exception must not end the process from this thread
      }
      lock.lock();
      done_ = true;
      wake_.notify_all();
    }
  }

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool job_ = false, done_ = true, quit_ = false;  // under mutex_
  const char* data_ = nullptr;                      // under mutex_
  std::atomic<std::uint64_t> state_{0};             // bytes arrived, and whether that is all
  Result<void> result_;
  logPageView page_;
  const char* seenData_ = nullptr;
  std::size_t seen_ = 0;
};

}  // namespace

std::string_view trimBase(std::string_view logURL) {
  while (!logURL.empty() && logURL.back() == '/') logURL.remove_suffix(1);
  return logURL;
}

Result<void> readLogPage(std::string_view body, logPageView& page) {
  return readLogPage(body.data(), body.size(), nullptr, page);
}

Result<void> readLogPage(const char* data, std::size_t arrived, json::Arrival* more, logPageView& page) {
  page.Entries.clear();
  page.LastID = 0;
  return json::readRecord(data, arrived, more, pageType, &page);
}

logEntry decodeEntry(const logEntryView& view) {
  return logEntry{.ID = view.ID,
                  .Kind = view.Kind.decoded(),
                  .TenantID = view.TenantID.decoded(),
                  .SubjectRef = view.SubjectRef.decoded(),
                  .PayloadHash = view.PayloadHash.decoded(),
                  .PrevEntryHash = view.PrevEntryHash.decoded(),
                  .ThisEntryHash = view.ThisEntryHash.decoded(),
                  .Signature = view.Signature.decoded(),
                  .PublicKeyID = view.PublicKeyID.decoded(),
                  .CreatedAt = view.CreatedAt};
}

Result<logPage> readLogPage(std::string_view body) {
  logPageView view;
  if (auto r = readLogPage(body, view); !r) return std::unexpected(r.error());
  logPage page{.Entries = {}, .LastID = view.LastID};
  page.Entries.reserve(view.Entries.size());
  for (const logEntryView& e : view.Entries) page.Entries.push_back(decodeEntry(e));
  return page;
}

Result<void> forEachPage(http::Client& client, std::string_view logURL,
                         const std::function<bool(const logPageView&)>& onPage) {
  const std::string_view base = trimBase(logURL);
  // One body buffer and one entry list serve every page.
  std::string body;
  PageReader reader;
  std::int64_t page = 0;
  for (;;) {
    auto url = http::parseUrl(cat(base, "/api/v1/transparency/log?after=", page, "&limit=1000"));
    if (!url) return std::unexpected(url.error());
    auto status = client.get(*url, body, &reader);
    if (!status) return std::unexpected(status.error());
    if (*status != 200) return fail(cat("http ", *status, ": ", body));
    auto read = reader.pageOf(body);
    if (!read) return std::unexpected(read.error());
    const logPageView& entries = **read;
    if (!onPage(entries)) return {};
    // The page just read is handed over before the end test, so the last page counts too.
    if (entries.LastID == page || entries.Entries.empty()) return {};
    page = entries.LastID;
  }
}

Result<logEntry> findEntry(http::Client& client, std::string_view logURL, std::string_view nonce) {
  std::optional<logEntry> found;
  auto paged = forEachPage(client, logURL, [&](const logPageView& entries) {
    for (const logEntryView& e : entries.Entries) {
      if (e.SubjectRef.equals(nonce)) {
        found = decodeEntry(e);
        return false;
      }
    }
    return true;
  });
  if (!paged) return std::unexpected(paged.error());
  if (!found) return fail(cat("nonce ", nonce, " not found in transparency log"));
  return std::move(*found);
}

Result<keyListing> readKeyListing(std::string_view body) {
  keyListing listing;
  if (auto r = json::readRecord(body, keyListingType, &listing); !r) return std::unexpected(r.error());
  return listing;
}

Result<keyListing> fetchKeyListing(http::Client& client, std::string_view logURL) {
  // This client's limits are set once for all its requests: the listing gets
  // a client of its own, with no overall limit.
  (void)client;
  auto url = http::parseUrl(cat(trimBase(logURL), "/api/v1/transparency/keys"));
  if (!url) return std::unexpected(url.error());
  http::Client listingClient(http::ClientOptions{.stallLimit = keyListingStallLimit});
  auto response = listingClient.get(*url);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(cat("http ", response->status));
  return readKeyListing(response->body);
}

Error keyIdError(const Result<keyListing>& listing, std::string_view id, std::string_view keyDistributionHost) {
  if (id.empty()) return Error{"no public_key_id available"};
  if (!listing) return listing.error();
  for (const keyRecord& k : listing->Keys) {
    if (k.PublicKeyID == id) {
      return Error{cat("found fingerprint ", id, " in log but full pubkey must be fetched from ", keyDistributionHost,
                       "/keys/", id, ".pub")};
    }
  }
  return Error{cat("pubkey id ", id, " not in transparency log")};
}

Error resolvePubKey(http::Client& client, std::string_view logURL, std::string_view id,
                    std::string_view keyDistributionHost) {
  if (id.empty()) return keyIdError(fail(""), id, keyDistributionHost);
  return keyIdError(fetchKeyListing(client, logURL), id, keyDistributionHost);
}

}  // namespace tve::translog
