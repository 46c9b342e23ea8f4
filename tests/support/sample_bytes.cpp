/*
 * Builds test inputs by pure computation from the arguments, with no shared state.
 */
#include "tests/support/sample_bytes.h"

namespace varnwick::testing {

std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
  // Seed 0 gives state 1; a state of zero would stay zero through every shift and xor.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state >> 56);
  }
  return bytes;
}

std::string repetitive_text(std::size_t size) {
  std::string text;
  text.reserve(size + 64);
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += "SET option" + std::to_string(line % 97) + " \"value " + std::to_string(line % 13) + "\"\n";
  }
  // The last line may overshoot, so the text is cut to the exact size, possibly mid-line.
  text.resize(size);
  return text;
}

}  // namespace varnwick::testing
