#include "engine/archive/blake3_hash.h"

namespace varnwick {

std::string to_hex(const Blake3Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

std::string blake3_hex(std::string_view bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return to_hex(hasher.finalize());
}

}  // namespace varnwick
