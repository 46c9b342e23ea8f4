/*
 * Checks the shape of a profile path on top of the general path check, and splits relative paths
 * into owned UTF-8 components.
 */
#include "engine/core/profile_path.h"

#include "engine/core/host_path.h"
#include "engine/core/relative_path.h"
#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

}  // namespace

Result<void> validate_profile_path(std::string_view text) {
  if (auto valid = validate_relative_file_path(text); !valid) return valid;
  std::vector<std::string_view> segments = split_at_slash(text);
  // The count includes "WTF" and "Account", so one to three names may follow; it must come before
  // segments[0] and segments[1] are read.
  if (segments.size() < 3 || segments.size() > 5) return invalid_mapping();
  if (segments[0] != "WTF" || segments[1] != "Account") return invalid_mapping();
  for (std::size_t i = 2; i < segments.size(); ++i) {
    if (names_equal_ignore_case(segments[i], "SavedVariables")) return invalid_mapping();
  }
  return {};
}

Result<std::vector<std::string>> collect_components(std::string_view relative_path) {
  std::vector<std::string> components;
  for (std::string_view piece : path_components(relative_path)) {
    if (!is_valid_utf8(piece)) return invalid_mapping();
    components.emplace_back(piece);
  }
  return components;
}

}  // namespace varnwick
