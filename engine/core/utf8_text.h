// UTF-8 text as the engine meets it in game files, tool outputs and paths: validity, the
// Unicode White_Space trim and full case mappings (ICU's, of the root locale, never the user's
// locale), the lossy form used where bytes have to become text, the ASCII-only name
// comparisons of fixed names, and the rule by which the game's file system takes two names for one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnwick {

// Whether `text` is well-formed UTF-8: shortest forms only, no surrogates, nothing past
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The scalar values of `text`, or none when it is not well-formed UTF-8 (as is_valid_utf8).
std::optional<std::u32string> decode_utf8(std::string_view text);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD; well-formed input comes
// back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without Unicode White_Space at either end. Stops at the first ill-formed byte.
std::string_view trim_white_space(std::string_view text);

// `text` without Unicode White_Space at its end. Stops at the first ill-formed byte.
std::string_view trim_trailing_white_space(std::string_view text);

// `text` without any leading U+FEFF (one or several); nothing else is touched.
std::string_view strip_bom(std::string_view text);

// The lines of a tool's output: each ends at "\n", a "\r" right before it is dropped; a last
// piece without "\n" is a line too, an empty rest is not.
std::vector<std::string_view> split_output_lines(std::string_view text);

// A to Z mapped to a to z; every other byte kept.
std::string ascii_lower(std::string_view text);

// Equal byte lengths, and equal bytes once A to Z are mapped to a to z; no other folding.
bool names_equal_ignore_case(std::string_view a, std::string_view b);

// Whether `text` ends with `suffix` as names_equal_ignore_case compares them.
bool ends_with_ignore_case(std::string_view text, std::string_view suffix);

// The full upper-case mapping: "ß" becomes "SS", "i" becomes "I" whatever the user's
// language. The form in which journal, archive and target paths are compared for the same file
// in other letter case. An ill-formed sequence becomes U+FFFD.
std::string to_upper_full(std::string_view text);

// The full lower-case mapping: "İ" becomes "i" and a combining dot above. The form in
// which Windows paths are compared. An ill-formed sequence becomes U+FFFD.
std::string to_lower_full(std::string_view text);

// The key under which the game takes two names on disk for one, as its file system compares
// them: each UTF-16 code unit mapped to its simple upper case, nothing expanded or folded, so
// equal keys mean the same number of code units. "Işık" and "IŞIK" share a key (ı and i both
// become I); "Weiß" and "Weiss" do not, and ß stays ß. A character outside the BMP is two
// code units that the game leaves as they are. Works on whole relative paths ("/" is kept). A
// text that is not UTF-8 is its own key, equal only to itself.
std::string game_name_key(std::string_view name);

// Whether the game takes `a` and `b` for one name: equal game_name_key.
bool same_game_name(std::string_view a, std::string_view b);

}  // namespace varnwick
