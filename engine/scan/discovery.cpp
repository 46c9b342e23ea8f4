/*
 * Finds game installations on disk and keeps the stored list of them. Candidates come from Wine
 * prefixes: fixed program folders first, then strings that a line scanner pulls out of each
 * prefix's system.reg and that are mapped to host paths. Candidates and configured paths meet in
 * one map keyed by canonical path, which removes duplicates and sets the order. The list edits
 * below work on the caller's vector and selection and touch them last, after the steps that can
 * fail. Apart from the scanner, which must see lines in file order, the code holds no state
 * between calls.
 */
#include "engine/scan/discovery.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

constexpr std::string_view kGameFolderName = "World of Warcraft";
// Joined below each prefix in this order, which is also the order of the resulting candidates.
constexpr std::string_view kWellKnownFolders[] = {
    "drive_c/Program Files",
    "drive_c/Program Files (x86)",
    "drive_c/users/Public",
};
constexpr std::string_view kRegistryHeader = "WINE REGISTRY Version 2";
// A registry line longer than this is not one the installer wrote; it is skipped whole.
constexpr std::size_t kRegistryLineLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

std::unexpected<AppError> invalid_installation() {
  return fail("INVALID_INSTALLATION", "errors.invalidInstallation");
}

// --- Wine registry file -------------------------------------------------------------------

// A key of the file's tree, "HKLM\" left off: the file holds HKEY_LOCAL_MACHINE.
std::string_view machine_relative(std::string_view key) {
  // The prefix is cut off by length without being compared, so each entry of INSTALL_REGISTRY_KEYS
  // has to begin with these five characters.
  constexpr std::string_view kMachine = "HKLM\\";
  return key.substr(kMachine.size());
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller has to check is_hex_digit first: whatever is neither a decimal digit nor a lower-case
// a to f is computed as an upper-case letter.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads an escaped string as Wine writes it, from just after its opening delimiter up to the
// unescaped `close`: UTF-16 units as "\x" with up to four hex digits, control characters as C
// escapes or up to three octal digits, "\" before any other character taking it literally, and
// other bytes as UTF-8. Returns the decoded text (ill-formed parts as U+FFFD) and the position
// after the closing delimiter, or none when the string is not closed on this line.
std::optional<std::pair<std::string, std::size_t>> read_escaped(std::string_view line, std::size_t pos,
                                                                char close) {
  // Units are collected as UTF-16 because a character outside the basic plane arrives as two
  // escapes: "\xd83d" and "\xde00" are appended separately and become one four-byte UTF-8 sequence
  // at the end.
  icu::UnicodeString text;
  std::size_t raw_start = pos;
  // Unescaped bytes are not copied one by one. They wait as the run from raw_start to the current
  // position and are converted together, so that a multi-byte UTF-8 character is not split.
  auto flush_raw = [&](std::size_t end) {
    if (end > raw_start) {
      std::string_view raw = line.substr(raw_start, end - raw_start);
      text.append(icu::UnicodeString::fromUTF8(
          icu::StringPiece(raw.data(), static_cast<std::int32_t>(raw.size()))));
    }
  };
  while (pos < line.size()) {
    char c = line[pos];
    if (c == close) {
      flush_raw(pos);
      std::string out;
      text.toUTF8String(out);
      return std::pair{std::move(out), pos + 1};
    }
    if (c != '\\') {
      ++pos;
      continue;
    }
    flush_raw(pos);
    ++pos;
    // A backslash as the last byte of the line escapes nothing, and the string cannot be closed
    // any more.
    if (pos >= line.size()) return std::nullopt;
    char e = line[pos++];
    char16_t unit = 0;
    switch (e) {
      case 'a': unit = 0x07; break;
      case 'b': unit = 0x08; break;
      case 'e': unit = 0x1B; break;
      case 'f': unit = 0x0C; break;
      case 'n': unit = 0x0A; break;
      case 'r': unit = 0x0D; break;
      case 't': unit = 0x09; break;
      case 'v': unit = 0x0B; break;
      case 'x': {
        int digits = 0;
        unsigned value = 0;
        // Stopping at four digits keeps the text behind the escape apart: "\x00e4b" gives the unit
        // 00E4 followed by a plain "b".
        while (digits < 4 && pos < line.size() && is_hex_digit(line[pos])) {
          value = value * 16 + static_cast<unsigned>(hex_value(line[pos++]));
          ++digits;
        }
        // "\x" without a digit is the letter itself, as Wine reads it.
        unit = digits == 0 ? u'x' : static_cast<char16_t>(value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned value = static_cast<unsigned>(e - '0');
          // The first digit is already in value, so the count starts at 1 and at most two more
          // follow. "\101" gives 8 * 8 + 1 = 65, the letter A; the largest value, 0777 = 511, fits
          // the unit.
          for (int digits = 1; digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7';
               ++digits) {
            value = value * 8 + static_cast<unsigned>(line[pos++] - '0');
          }
          unit = static_cast<char16_t>(value);
        } else {
          // The new raw run begins at the escaped character itself while pos is already behind it.
          // An escaped quote or backslash therefore lands in the text without being tested as a
          // closing delimiter or as another escape. The continue goes to the outer loop and skips
          // the append below.
          raw_start = pos - 1;  // the escaped character stands for itself
          continue;
        }
    }
    // A surrogate without its partner is accepted here; the conversion to UTF-8 at the closing
    // delimiter turns it into U+FFFD.
    text.append(static_cast<UChar>(unit));
    raw_start = pos;
  }
  return std::nullopt;
}

// Collects the installer's REG_SZ values, line by line, as the file is streamed.
class InstallRegistryScan {
 public:
  // False once the file has shown that it is not a Wine registry file.
  bool feed(std::string_view line) {
    // The first line must be the header, even before blank lines or comments. The byte order mark
    // is looked for here alone, since it can stand just at the start of a file.
    if (!header_seen_) {
      line = strip_bom(line);
      if (trim_white_space(line) != kRegistryHeader) return false;
      header_seen_ = true;
      return true;
    }
    // Each key line replaces the current key. One that matches no installer key, or has no closing
    // bracket, sets it to none, so the values below it are ignored and not credited to the key
    // before.
    if (line.starts_with('[')) {
      current_key_ = match_key(line);
      return true;
    }
    if (current_key_ && line.starts_with('"')) read_value(line, *current_key_);
    return true;
  }

  // The values found, in query order; a value set twice keeps the later line.
  std::vector<std::string> values() const {
    // The order comes from the indexes of found_ and not from the file, so a key that stands late
    // in the file can still come first here.
    std::vector<std::string> out;
    for (const auto& key : found_) {
      for (const auto& value : key) {
        if (value) out.push_back(*value);
      }
    }
    return out;
  }

 private:
  std::optional<std::size_t> match_key(std::string_view line) const {
    // Reading starts behind the opening bracket. The position after the closing one is not used,
    // so the number that follows a key on its line plays no part.
    auto name = read_escaped(line, 1, ']');
    if (!name) return std::nullopt;
    for (std::size_t k = 0; k < INSTALL_REGISTRY_KEYS.size(); ++k) {
      // Registry names ignore letter case; the installer's keys are ASCII.
      if (names_equal_ignore_case(name->first, machine_relative(INSTALL_REGISTRY_KEYS[k]))) return k;
    }
    return std::nullopt;
  }

  // Takes a line of the form "name"="data" apart in two read_escaped calls, the second starting
  // where the first ended. A line that breaks the form is dropped without effect on values already
  // found.
  void read_value(std::string_view line, std::size_t key) {
    auto name = read_escaped(line, 1, '"');
    if (!name) return;
    std::size_t pos = name->second;
    if (pos >= line.size() || line[pos] != '=') return;
    ++pos;
    // Only a plain quoted string is REG_SZ; "str(2):", "hex(1):" and the rest are other types.
    if (pos >= line.size() || line[pos] != '"') return;
    auto data = read_escaped(line, pos + 1, '"');
    if (!data) return;
    // The stored string ends at its first NUL, as a REG_SZ reader sees it.
    std::string text = std::move(data->first);
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    for (std::size_t v = 0; v < kInstallRegistryValues.size(); ++v) {
      // The names in kInstallRegistryValues differ from each other, so at most one matches and
      // text is moved from at most once. Plain assignment lets a later line replace an earlier
      // one.
      if (names_equal_ignore_case(name->first, kInstallRegistryValues[v])) found_[key][v] = std::move(text);
    }
  }

  bool header_seen_ = false;
  // Index into INSTALL_REGISTRY_KEYS, or none while the scan is below a key of no interest.
  std::optional<std::size_t> current_key_;
  // Indexed by key, then by value name, both in query order; an empty slot was not found.
  std::array<std::array<std::optional<std::string>, kInstallRegistryValues.size()>, INSTALL_REGISTRY_KEYS.size()>
      found_{};
};

}  // namespace

Result<std::vector<InstallationRecord>> resolve_installation_path(const std::string& path) {
  if (!is_posix_absolute(path) || !is_valid_utf8(path) || !is_plain_directory(path)) {
    return invalid_installation();
  }
  // The folder itself is tried before its contents, so an installation that has others below it
  // yields one record.
  InstallationRecord self = classify_installation_dir(path);
  if (self.valid) return std::vector<InstallationRecord>{std::move(self)};
  // Only the first entries are looked at, and no more are read; a listing that fails midway
  // still offers those it read.
  auto listing = platform::list_bounded(path, kFolderEntryLimit);
  if (!listing) return invalid_installation();
  std::vector<InstallationRecord> found;
  for (const platform::DirEntry& entry : listing->entries) {
    // A name that is not UTF-8 can never be written as JSON text: it counts as unreadable.
    if (!is_valid_utf8(entry.name)) continue;
    InstallationRecord record = classify_installation_dir(join_path(path, entry.name));
    if (record.valid) found.push_back(std::move(record));
  }
  if (found.empty()) return invalid_installation();
  // The sort is stable: records that installation_order does not tell apart stay in the order of
  // the listing.
  std::stable_sort(found.begin(), found.end(), [](const InstallationRecord& a, const InstallationRecord& b) {
    return installation_order(a.path, b.path);
  });
  return found;
}

std::vector<InstallationRecord> collect_installations(std::span<const std::string> configured,
                                                      std::span<const std::string> candidates) {
  // The map does two jobs: its keys fold different spellings of a folder into one record, and its
  // iteration order is the order of the result.
  std::map<std::string, InstallationRecord> by_key;
  for (const std::string& path : configured) {
    // Assigning lets a later configured spelling win, while the candidates below use try_emplace
    // and leave a present record alone. Configured paths must go in first for their spelling to
    // survive discovery.
    by_key.insert_or_assign(canonical_path_key(path), classify_installation_dir(path));
  }
  // Keys of the paths already tried, successful or not. Two product folders in one game folder
  // share a parent, which is then resolved once.
  std::set<std::string> tried;
  std::size_t considered = 0;
  for (const std::string& candidate : candidates) {
    // The count rises before duplicates are filtered out, so a repeated candidate uses up the
    // limit too.
    if (considered++ == kCandidateLimit) break;
    std::vector<std::string> to_try;
    if (lookup_product_folder(candidate)) {
      if (auto parent = path_parent(candidate)) to_try.push_back(std::move(*parent));
    }
    to_try.push_back(candidate);
    for (const std::string& path : to_try) {
      if (!tried.insert(canonical_path_key(path)).second) continue;
      auto resolved = resolve_installation_path(path);
      if (!resolved) continue;
      for (InstallationRecord& record : *resolved) {
        std::string key = canonical_path_key(record.path);
        by_key.try_emplace(std::move(key), std::move(record));
      }
    }
  }
  std::vector<InstallationRecord> out;
  out.reserve(by_key.size());
  for (auto& [key, record] : by_key) out.push_back(std::move(record));
  return out;
}

std::vector<std::string> wine_prefixes(const std::optional<std::string>& wineprefix,
                                       const std::optional<std::string>& home) {
  std::vector<std::string> out;
  // Wine itself refuses a relative WINEPREFIX, and an empty one means unset.
  if (wineprefix && is_posix_absolute(*wineprefix)) out.push_back(*wineprefix);
  if (home && is_posix_absolute(*home)) {
    std::string fallback = join_path(*home, ".wine");
    if (std::find(out.begin(), out.end(), fallback) == out.end()) out.push_back(std::move(fallback));
  }
  return out;
}

std::vector<std::string> wine_prefixes_from_environment() {
  return wine_prefixes(platform::environment("WINEPREFIX"), platform::environment("HOME"));
}

// Streams the file in chunks and feeds it to the scan line by line. A line cut by a chunk border
// is kept in pending until its line feed arrives, so memory stays bounded by the chunk and the
// line limit.
std::vector<std::string> read_install_registry_values(const std::string& system_reg) {
  auto fd = platform::open_regular_read(system_reg);
  if (!fd) return {};
  auto info = platform::fstat(fd->get());
  if (!info || info->size > kSystemRegistryLimit) return {};
  InstallRegistryScan scan;
  std::string pending;
  bool skipping_long_line = false;
  std::uint64_t total = 0;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto n = platform::read(fd->get(), buffer);
    // A read error drops the values found so far as well, so a caller does not mistake part of a
    // file for the whole.
    if (!n) return {};
    total += *n;
    // The size was checked above, but the file may grow while it is read, so the bytes that
    // actually arrive are counted too.
    if (total > kSystemRegistryLimit) return {};
    std::string_view chunk(buffer.data(), *n);
    bool at_end = *n == 0;
    // A file that already ended in a line feed gets one empty line more, which the scan ignores.
    // For an empty file this line is the first, fails the header test and gives no values.
    if (at_end) chunk = "\n";  // the last line may lack its line feed
    while (!chunk.empty()) {
      std::size_t end = chunk.find('\n');
      std::string_view piece = chunk.substr(0, end);
      if (!skipping_long_line) {
        // The test comes before the append, so pending does not pass the limit. The flag then
        // outlives the chunk: the rest of the line is dropped until its line feed clears the flag.
        if (pending.size() + piece.size() > kRegistryLineLimit) {
          skipping_long_line = true;
          pending.clear();
        } else {
          pending.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      if (!skipping_long_line) {
        std::string_view line = pending;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!scan.feed(line)) return {};
      }
      skipping_long_line = false;
      pending.clear();
    }
    if (at_end) break;
  }
  return scan.values();
}

std::optional<std::string> map_windows_path(const std::string& prefix, std::string_view windows_path) {
  // The prefix "\\?\" is dropped so that "\\?\C:\Games" is handled as "C:\Games". If no drive
  // letter and colon follow, the next check refuses the path.
  if (windows_path.starts_with("\\\\?\\")) windows_path.remove_prefix(4);
  if (windows_path.size() < 3 || !is_windows_absolute_path(windows_path) || windows_path[1] != ':') {
    return std::nullopt;  // a share or device path has no drive in the prefix
  }
  char letter = windows_path[0];
  if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  // Wine names its drive links in lower case, hence the folding above. Resolving the link also
  // refuses a drive whose target does not exist, while the names below the drive are not looked
  // up.
  auto drive_root = platform::realpath(join_path(prefix, std::string("dosdevices/") + letter + ":"));
  if (!drive_root) return std::nullopt;
  std::vector<std::string_view> names;
  std::string_view rest = windows_path.substr(3);
  bool trailing_separator = false;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("\\/");
    std::string_view name = rest.substr(0, end);
    // Set anew for each name, so the last separator decides: true when nothing follows it.
    trailing_separator = end != std::string_view::npos && end + 1 == rest.size();
    if (name == "..") {
      // Names are resolved as text before anything is joined. "C:\..\..\Games\.\x\..\WoW" ignores
      // both leading "..", collects Games and x, drops x again and ends as Games/WoW.
      if (!names.empty()) names.pop_back();  // ".." at the drive root stays at the root
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out = *drive_root;
  for (std::string_view name : names) out = join_path(out, name);
  // A bare drive such as "C:\" gives the drive root without an added slash.
  if (trailing_separator && !names.empty()) out.push_back('/');
  return out;
}

std::vector<std::string> default_install_locations(std::span<const std::string> prefixes) {
  std::vector<std::string> out;
  for (const std::string& prefix : prefixes) {
    for (std::string_view folder : kWellKnownFolders) {
      out.push_back(join_path(join_path(prefix, folder), kGameFolderName));
    }
  }
  // A second loop over the prefixes, so that the well-known folders of all prefixes stand before
  // the first registry path, where the candidate limit reaches them last.
  for (const std::string& prefix : prefixes) {
    for (const std::string& value : read_install_registry_values(join_path(prefix, "system.reg"))) {
      std::string_view text = trim_white_space(value);
      if (!is_windows_absolute_path(text)) continue;
      // The value is mapped through the prefix whose registry it came from, since another prefix
      // may link the same letter elsewhere.
      if (auto mapped = map_windows_path(prefix, text)) out.push_back(std::move(*mapped));
    }
  }
  return out;
}

std::vector<std::string> default_install_locations() {
  return default_install_locations(wine_prefixes_from_environment());
}

InstallationsView installation_list_response(std::span<const std::string> wow_directories,
                                             const std::optional<std::string>& selected_installation) {
  return InstallationsView{collect_installations(wow_directories, {}), selected_installation};
}

std::expected<Json, std::string> installations_view_json(const InstallationsView& view) {
  Json installations = Json::array();
  for (const InstallationRecord& record : view.installations) {
    auto json = installation_record_json(record);
    if (!json) return std::unexpected(std::move(json.error()));
    installations.push_back(std::move(*json));
  }
  Json out = Json::object();
  out["installations"] = std::move(installations);
  if (view.selectedPath) {
    if (!is_valid_utf8(*view.selectedPath)) return std::unexpected(std::string(kInvalidUtf8PathText));
    out["selectedPath"] = *view.selectedPath;
  } else {
    // Written as null, not left out, so the member is present either way.
    out["selectedPath"] = nullptr;
  }
  return out;
}

namespace {

std::unexpected<AppError> installation_limit() { return fail("INSTALLATION_LIMIT", "errors.scanLimit"); }

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  // The leading slash is compared on its own because the components do not show it: "/g/x" and
  // "g/x" split into the same names.
  return a.starts_with('/') == b.starts_with('/') && path_components(a) == path_components(b);
}

Result<std::optional<std::vector<std::string>>> discover_installation_list(std::span<const std::string> configured,
                                                                          std::span<const std::string> locations) {
  std::vector<std::string> candidates(locations.begin(), locations.end());
  // The configured paths go last, so the usual locations are the first to count against
  // kCandidateLimit.
  candidates.insert(candidates.end(), configured.begin(), configured.end());
  std::vector<InstallationRecord> merged = collect_installations(configured, candidates);
  if (merged.size() > kInstallationLimit) return installation_limit();
  std::vector<std::string> paths;
  paths.reserve(merged.size());
  for (InstallationRecord& record : merged) paths.push_back(std::move(record.path));
  // Compared as spellings and by position. The same folders in another order count as a change,
  // and so do two configured spellings that were merged into one.
  bool unchanged = paths.size() == configured.size() &&
                   std::equal(paths.begin(), paths.end(), configured.begin(),
                              [](const std::string& a, const std::string& b) { return same_path(a, b); });
  // An empty optional inside a successful result: nothing to store, as opposed to the error above.
  if (unchanged) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(paths));
}

std::optional<std::string> installation_to_select(std::span<const InstallationRecord> resolved, bool select) {
  if (!select || resolved.size() != 1) return std::nullopt;
  return canonical_path_key(resolved.front().path);
}

Result<void> add_installations(std::vector<std::string>& wow_directories, std::optional<std::string>& selected,
                               std::span<const InstallationRecord> resolved,
                               const std::optional<std::string>& select_key) {
  // All work is done on a copy that is moved back at the end, so the early return below leaves the
  // caller's list and selection untouched.
  std::vector<std::string> list = wow_directories;
  // Runs parallel to list: keys[i] belongs to list[i]. Both must grow together, because the
  // selection below turns a position in keys into an entry of list.
  std::vector<std::string> keys;
  keys.reserve(list.size() + resolved.size());
  for (const std::string& entry : list) keys.push_back(canonical_path_key(entry));
  for (const InstallationRecord& record : resolved) {
    std::string key = canonical_path_key(record.path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    // Tested after the duplicate check, so adding a folder that is already listed succeeds even
    // when the list is full.
    if (list.size() >= kInstallationLimit) return installation_limit();
    list.push_back(record.path);
    keys.push_back(std::move(key));
  }
  std::optional<std::string> selection = selected;
  if (select_key) {
    auto it = std::find(keys.begin(), keys.end(), *select_key);
    // Takes the spelling stored in the list, which may differ from the one just resolved. A key
    // that is not found leaves the selection as it was.
    if (it != keys.end()) selection = list[static_cast<std::size_t>(it - keys.begin())];
  } else if (!selection && !list.empty()) {
    selection = list.front();
  }
  wow_directories = std::move(list);
  selected = std::move(selection);
  return {};
}

void remove_installation_entry(std::vector<std::string>& wow_directories, std::optional<std::string>& selected,
                               std::string_view path) {
  // The path is a view and is read again below, so it must not point into an entry of
  // wow_directories: erasing moves the remaining strings.
  std::erase_if(wow_directories, [&](const std::string& entry) { return same_path(entry, path); });
  if (selected && same_path(*selected, path)) selected.reset();
}

Result<void> select_installation_entry(std::span<const std::string> wow_directories,
                                       std::optional<std::string>& selected, const std::string& path) {
  // Membership is checked before validity, so a path outside the list gets the error of this check
  // whatever state its folder is in.
  auto known = require_known_installation(path, wow_directories);
  if (!known) return std::unexpected(std::move(known.error()));
  if (!classify_installation_dir(path).valid) return invalid_installation();
  selected = path;
  return {};
}

}  // namespace varnwick
