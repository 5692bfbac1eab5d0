#pragma once
// A generated log page shaped like the service's: 64-hex hashes, an
// 88-character Base64 signature, RFC 3339 times. Shared by the benchmarks
// and the page generator of the lookup benchmark, so both read the same bytes.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tve::bench {

inline std::string hex64(std::uint32_t seed) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = digits[(seed >> 16) & 15];
  }
  return s;
}

inline std::string base64Signature(std::uint32_t seed) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(88, '=');
  for (int i = 0; i < 86; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[static_cast<std::size_t>(i)] = alphabet[(seed >> 16) & 63];
  }
  return s;
}

// The subject reference of entry id.
inline std::string nonceOf(std::int64_t id) { return "nonce-" + hex64(static_cast<std::uint32_t>(id)).substr(0, 32); }

// What a benchmark puts in chosen entries instead of the generated values.
struct EntryOverride {
  std::int64_t id = 0;
  std::string subjectRef, signature, publicKeyId;
};

// One entry with this id. Its prev_entry_hash is the this_entry_hash of entry
// id - 1, so that the generated log holds together as a hash chain (a mirror
// checks that).
inline void appendEntry(std::string& page, std::int64_t id, const EntryOverride* with = nullptr) {
  const auto i = static_cast<std::uint32_t>(id);
  char created[48];
  std::snprintf(created, sizeof created, "2026-%02u-%02uT%02u:%02u:%02u.%06uZ", 1 + i / 28 % 12, 1 + i % 28, i % 24,
                i % 60, (i * 7) % 60, i * 37 % 1000000);
  page += "{\"id\":" + std::to_string(id) + ",\"kind\":\"eat\",\"tenant_id\":\"tenant-" + std::to_string(i % 17) +
          "\",\"subject_ref\":\"" + (with ? with->subjectRef : nonceOf(id)) + "\",\"payload_hash\":\"" + hex64(i * 3) +
          "\",\"prev_entry_hash\":\"" + hex64((i - 1) * 7) + "\",\"this_entry_hash\":\"" + hex64(i * 7) +
          "\",\"signature\":\"" + (with ? with->signature : base64Signature(i * 13)) + "\",\"public_key_id\":\"" +
          (with ? with->publicKeyId : hex64(i * 11).substr(0, 16)) + "\",\"created_at\":\"" + created + "\"}";
}

// The page after cursor `after` with `count` entries (ids after+1 ...); its
// last_id is the last entry's id, or `after` when count is 0.
inline std::string makePage(std::int64_t after, int count, const std::vector<EntryOverride>& overrides = {}) {
  std::string page = "{\"entries\":[";
  for (int k = 1; k <= count; ++k) {
    if (k > 1) page += ',';
    const EntryOverride* with = nullptr;
    for (const auto& o : overrides) {
      if (o.id == after + k) with = &o;
    }
    appendEntry(page, after + k, with);
  }
  page += "],\"last_id\":" + std::to_string(after + count) + "}";
  return page;
}

}  // namespace tve::bench
