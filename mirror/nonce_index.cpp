/*
 * Turns text into a 64-bit hash and packs references into a flat string of 8-byte records, a
 * 32-bit tag then a 32-bit seq, which the readers scan from the start.
 */
#include "mirror/nonce_index.h"

namespace tve::mirror {

std::uint64_t nonceHash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // FNV's top bits depend weakly on the last bytes: mix them in.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

namespace {
void put32(std::string& s, std::uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  s.append(b, 4);
}
std::uint32_t get32(const char* p) {
  // Without the unsigned char step, a byte such as 0xff could sign-extend and overwrite the higher
  // bytes.
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
}  // namespace

void appendRef(std::string& refs, std::uint32_t tag, std::uint32_t seq) {
  put32(refs, tag);
  put32(refs, seq);
}

// Appends matches in stored order, repeats included, without clearing seqs.
void matchingSeqs(std::string_view refs, std::uint32_t tag, std::vector<std::uint32_t>& seqs) {
  // A tail shorter than 8 bytes is ignored: 20 bytes yield records at 0 and 8.
  for (std::size_t i = 0; i + 8 <= refs.size(); i += 8) {
    if (get32(refs.data() + i) == tag) seqs.push_back(get32(refs.data() + i + 4));
  }
}

std::string refsBefore(std::string_view refs, std::uint32_t seq) {
  std::string kept;
  for (std::size_t i = 0; i + 8 <= refs.size(); i += 8) {
    // Strictly below, in any order: for seq 5, records 3, 5, 4 leave 3, 4.
    if (get32(refs.data() + i + 4) < seq) kept.append(refs.substr(i, 8));
  }
  return kept;
}

}  // namespace tve::mirror
