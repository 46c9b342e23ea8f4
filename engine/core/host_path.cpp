/*
 * Splits and trims paths as plain text. The views that path_components and path_last_component
 * return point into the caller's text, which must outlive them.
 */
#include "engine/core/host_path.h"

namespace varnwick {

std::optional<std::string> path_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The only slash was the leading one, as in "/a", so the parent is the root and not the empty
  // text a relative name gets.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With "a/b" the pieces start at 0 and 2, then start becomes 4, past the size of 3, and the loop
  // ends.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = slash + 1;
  }
  return out;
}

std::string_view path_last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string without_trailing_separators(std::string_view path) {
  // Each cut can expose another ending, so both are tried until neither fits: "link/./" becomes
  // "link/." and then "link".
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return std::string(path);
    }
  }
}

}  // namespace varnwick
