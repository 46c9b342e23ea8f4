#include "engine/core/relative_path.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxSlashes = 63;
constexpr std::size_t kMaxComponentUnits = 255;

std::unexpected<AppError> invalid_path() { return fail("INVALID_ARCHIVE", "export.invalidArchive"); }

constexpr bool is_reserved_character(char32_t c) {
  if (c <= 31 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Windows opens a device for these names whatever follows the first dot, and it ignores
// trailing white space and letter case in them, so a stored file of such a name could never
// be written or read back there. `upper` is a stem in upper case, trailing white space gone.
bool is_device_stem(std::string_view upper) {
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kNames.begin(), kNames.end(), upper) != kNames.end()) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  std::string_view digit = upper.substr(3);
  if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

// Upper case never maps a character to nothing, so a stem of more characters than the longest
// device name ("CONOUT$") is none of them; most components are such, and need no mapping.
constexpr std::size_t kLongestDeviceName = 7;

// Whether the component (valid UTF-8) names a device.
bool is_device_name(std::string_view component) {
  const std::string_view stem = trim_trailing_white_space(component.substr(0, component.find('.')));
  const auto characters = std::count_if(stem.begin(), stem.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (static_cast<std::size_t>(characters) > kLongestDeviceName) return false;
  return is_device_stem(to_upper_full(stem));
}

// is_device_name for a component of ASCII characters other than controls, where the only
// white space is the space and upper case is that of the ASCII letters.
bool is_ascii_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3 || stem.size() > kLongestDeviceName) return false;
  // The first letters of the device names, in either case.
  if (std::string_view("ACLNPacnlp").find(stem[0]) == std::string_view::npos) return false;
  std::array<char, kLongestDeviceName> upper{};
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return is_device_stem(std::string_view(upper.data(), stem.size()));
}

// The ASCII characters that no component may hold: controls and those Windows reserves.
constexpr std::array<bool, 128> kReservedAscii = [] {
  std::array<bool, 128> reserved{};
  for (char32_t c = 0; c < 128; ++c) reserved[c] = is_reserved_character(c);
  return reserved;
}();

bool is_valid_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == '.' || component.back() == ' ') return false;
  // Most names are ASCII: one byte a character and a UTF-16 unit, checked against a table.
  std::size_t ascii = 0;
  while (ascii < component.size() && static_cast<unsigned char>(component[ascii]) < 0x80) {
    if (kReservedAscii[static_cast<unsigned char>(component[ascii])]) return false;
    ++ascii;
  }
  if (ascii == component.size()) return component.size() <= kMaxComponentUnits && !is_ascii_device_name(component);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(component.data());
  const auto length = static_cast<std::int32_t>(component.size());  // at most 4096, as the path
  std::size_t units = ascii;
  for (auto i = static_cast<std::int32_t>(ascii); i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || is_reserved_character(static_cast<char32_t>(c))) return false;
    units += static_cast<std::size_t>(U16_LENGTH(c));
  }
  if (units > kMaxComponentUnits) return false;
  return !is_device_name(component);
}

}  // namespace

std::vector<std::string_view> split_at_slash(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

Result<void> validate_relative_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathBytes) return invalid_path();
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) > kMaxSlashes) return invalid_path();
  if (text.find('\\') != std::string_view::npos) return invalid_path();
  bool inside_game_tree = text == "WTF" || text.starts_with("WTF/") || text == "Interface/AddOns" ||
                          text.starts_with("Interface/AddOns/");
  if (!inside_game_tree) return invalid_path();
  // Component by component without building a list: every path of a plan, an archive or a
  // journal passes here, several times over.
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    if (!is_valid_component(text.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return invalid_path();
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<void> validate_relative_file_path(std::string_view text) {
  if (auto valid = validate_relative_path(text); !valid) return valid;
  std::size_t minimum = text.starts_with("WTF/") ? 2 : 3;
  if (count_segments(text) < minimum) return invalid_path();
  return {};
}

std::size_t count_segments(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

}  // namespace varnwick
