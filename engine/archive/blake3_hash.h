// BLAKE3 digests of archive entries and manifests, over the official C implementation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <blake3.h>

namespace varnwick {

using Blake3Digest = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

// Hashes a byte stream fed in pieces of any size; the digest does not depend on how the
// stream was split.
class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&state_); }

  void update(std::string_view bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the hasher may go on taking bytes afterwards.
  Blake3Digest finalize() const {
    Blake3Digest digest{};
    blake3_hasher_finalize(&state_, digest.data(), digest.size());
    return digest;
  }

 private:
  blake3_hasher state_;
};

// The digest as 64 lower-case hexadecimal digits.
std::string to_hex(const Blake3Digest& digest);

// The lower-case hex digest of `bytes`.
std::string blake3_hex(std::string_view bytes);

}  // namespace varnwick
