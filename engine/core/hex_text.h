// Bytes written as hexadecimal text. Header-only, so the window module can use it without
// linking the engine.
#pragma once

#include <span>
#include <string>

namespace varnwick {

// Two lower-case hexadecimal digits a byte, in order.
inline std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (const unsigned char byte : bytes) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0x0f];
  }
  return text;
}

}  // namespace varnwick
