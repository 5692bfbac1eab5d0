#pragma once
// The nonce index: for each entry, a stable 64-bit hash of its decoded
// subject reference. The top 12 bits pick a bucket; a bucket's row of one
// write of the index holds little-endian pairs (low 32 hash bits, page seq). A
// lookup reads its bucket, takes the pages whose low bits match, and reads
// them: a false match costs a page read, never a wrong answer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tve::mirror {

constexpr unsigned indexBucketBits = 12;
constexpr std::uint32_t indexBuckets = 1u << indexBucketBits;

// FNV-1a 64 with a final mix, so that the top bits spread too. Stable across
// builds and machines: it is stored.
std::uint64_t nonceHash(std::string_view text);
inline std::uint32_t indexBucket(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> (64 - indexBucketBits)); }
inline std::uint32_t indexTag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

// Appends the pair (tag, seq) to refs.
void appendRef(std::string& refs, std::uint32_t tag, std::uint32_t seq);
// The seqs of refs whose tag matches, appended to seqs in stored order.
void matchingSeqs(std::string_view refs, std::uint32_t tag, std::vector<std::uint32_t>& seqs);
// refs without the pairs whose seq is at least seq.
std::string refsBefore(std::string_view refs, std::uint32_t seq);

// The refs of one write of the index, by bucket. Cleared after writing, keeping
// the buffers, so that the sync allocates nothing per entry.
class IndexBatch {
 public:
  void add(std::uint64_t hash, std::uint32_t seq) { appendRef(buckets_[indexBucket(hash)], indexTag(hash), seq); }
  template <class Write>  // Write: (bucket, refs) -> bool (false: stop)
  bool flush(Write&& write) {
    for (std::uint32_t b = 0; b < indexBuckets; ++b) {
      if (buckets_[b].empty()) continue;
      if (!write(b, std::string_view(buckets_[b]))) return false;
      buckets_[b].clear();
    }
    return true;
  }
  void clear() {
    for (auto& b : buckets_) b.clear();
  }

 private:
  std::array<std::string, indexBuckets> buckets_;
};

}  // namespace tve::mirror
