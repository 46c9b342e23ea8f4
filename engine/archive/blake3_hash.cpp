/*
 * Turns digests into lower-case hex text and hashes a whole byte string in one call.
 */
#include "engine/archive/blake3_hash.h"

#include "engine/core/hex_text.h"

namespace varnwick {

std::string to_hex(const Blake3Digest& digest) { return lower_hex(digest); }

std::string blake3_hex(std::string_view bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return to_hex(hasher.finalize());
}

}  // namespace varnwick
