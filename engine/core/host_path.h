// Text operations on this host's paths ("/"-separated), made without asking the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnwick {

// The parent of a path as a standard path library gives it: the path less its last component,
// trailing separators ignored ("" for a single relative name). None for a root or "".
std::optional<std::string> path_parent(std::string_view path);

// The named components of a path, in order: empty pieces (the root, repeated or trailing
// separators) and "." name none; ".." is kept as it stands.
std::vector<std::string_view> path_components(std::string_view path);

// The last component of a path, trailing separators ignored ("" for "/" and for "").
std::string_view path_last_component(std::string_view path);

// `path` less any trailing "/" and "/.": a trailing "/" or "/." makes the system resolve a link
// in the last component, so "link/" would read as the folder behind it; the entry itself is what
// must be examined.
std::string without_trailing_separators(std::string_view path);

// Whether `path` starts at this host's root.
inline bool is_posix_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Whether `path` is `root` or lies below it, component by component. Both must be canonical
// (absolute, no trailing separator, no "." or ".."): the texts are compared, not the folders.
bool path_lies_within(std::string_view path, std::string_view root);

}  // namespace varnwick
