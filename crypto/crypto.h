#pragma once
#include <array>
#include <string>
#include <string_view>

namespace tve::crypto {

// SHA-256 of the bytes: the 32 bytes themselves, where many digests are kept,
// or as 64 lowercase hexadecimal digits.
using Sha256 = std::array<unsigned char, 32>;
Sha256 sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// Pure Ed25519 (no context, no pre-hashing). False for a signature that is not
// 64 bytes, a key that is not 32 bytes or no curve point, or a mismatch.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace tve::crypto
