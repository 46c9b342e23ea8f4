/*
 * Works out what importing an archive would do to an installation and answers with a plan or with
 * the first refusal. analyze_import drives the rest: it opens the root, verifies the archive,
 * turns mappings, choices and selection into lookup tables, relocates the entries, looks their
 * targets up in one batch and decides them in manifest order. Choices and the selection are keyed
 * by archive path, while collisions are judged on relocated destinations. Checks that need the
 * whole list run after the entry loop. Because the first refusal ends the work, the order of the
 * steps fixes which error the user sees.
 */
#include "engine/importing/import_analysis.h"

#include <map>
#include <vector>

#include "engine/core/profile_path.h"
#include "engine/core/relative_path.h"
#include "engine/core/utf8_text.h"
#include "engine/importing/file_digest.h"
#include "engine/importing/target_lookup.h"
#include "engine/core/installation_root.h"
#include "engine/importing/target_path.h"
#include "engine/importing/transaction/game_folders.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

std::unexpected<AppError> invalid_selection() { return fail("IMPORT_FAILED", "import.selectionInvalid"); }
std::unexpected<AppError> collision() { return fail("IMPORT_FAILED", "import.mappingCollision"); }

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

// The archive, opened once: the header it begins with and the proof that every entry is
// intact, both read through the same descriptor, so the hash kept is that of the manifest that
// was verified even when another file is renamed over the path meanwhile.
Result<OpenedArchive> open_and_verify(const std::string& archive, const CancelFlag& cancel,
                                      const VerifyProgress& progress) {
  // The path itself is examined, not what a link points to, so a link to a good archive is still
  // refused. A missing file is answered here as an I/O error.
  auto info = platform::lstat(archive);
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink) {
    return unsafe_path();
  }
  auto fd = platform::open_regular_read(archive);
  if (!fd) return invalid_archive();
  auto opened = read_archive_header(fd->get());
  if (!opened) return std::unexpected(opened.error());
  if (auto verified = verify_archive_entries(fd->get(), *opened, cancel, progress); !verified) {
    return std::unexpected(verified.error());
  }
  return opened;
}

// Builds the table from source folder to destination folder that find_mapping_for searches. The
// first bad mapping in request order gives the error.
Result<std::map<std::string, std::string>> accept_mappings(const std::vector<Mapping>& mappings,
                                                           const std::set<std::string>& entries) {
  std::map<std::string, std::string> table;
  for (const Mapping& mapping : mappings) {
    if (auto valid = validate_profile_path(mapping.source); !valid) return std::unexpected(valid.error());
    if (auto valid = validate_profile_path(mapping.destination); !valid) return std::unexpected(valid.error());
    // Both sides need the same depth: "WTF/Account/A" (3 segments) may become "WTF/Account/B" but
    // not "WTF/Account/B/Realm" (4).
    if (count_segments(mapping.source) != count_segments(mapping.destination)) return invalid_mapping();
    if (!any_key_under(entries, mapping.source)) return invalid_mapping();
    // emplace does not overwrite, so a source given twice is refused, even when both mappings name
    // the same destination.
    if (!table.emplace(mapping.source, mapping.destination).second) return invalid_mapping();
  }
  return table;
}

Result<std::map<std::string, ChoiceAction>> accept_choices(const std::vector<Choice>& choices,
                                                           const std::set<std::string>& entries) {
  std::map<std::string, ChoiceAction> table;
  for (const Choice& choice : choices) {
    if (!entries.contains(choice.path)) return invalid_selection();
    if (!table.emplace(choice.path, choice.action).second) return invalid_selection();
  }
  return table;
}

// Runs whatever the import mode is, so a repeated or unknown path is refused even where the
// selection would have no effect.
Result<std::set<std::string>> accept_selected(const std::vector<std::string>& selected,
                                              const std::set<std::string>& entries) {
  std::set<std::string> set;
  for (const std::string& path : selected) {
    if (!set.insert(path).second) return invalid_selection();
  }
  for (const std::string& path : set) {
    if (!entries.contains(path)) return invalid_selection();
  }
  return set;
}

}  // namespace

std::string_view choice_action_text(ChoiceAction action) {
  for (const auto& [text, value] : kChoiceActions) {
    if (value == action) return text;
  }
  return "keep";
}

std::string_view import_file_status_text(ImportFileStatus status) {
  switch (status) {
    case ImportFileStatus::new_file: return "new";
    case ImportFileStatus::same: return "same";
    case ImportFileStatus::conflict: return "conflict";
  }
  return "conflict";
}

// The trailing slash keeps sibling names apart. For "WTF/Account/A" the search starts at
// "WTF/Account/A/"; a set holding just "WTF/Account/AB/x.lua" yields that text, which does not
// start with the folder, so the answer is false.
bool any_key_under(const std::set<std::string>& set, std::string_view prefix) {
  std::string folder(prefix);
  folder += '/';
  auto it = set.lower_bound(folder);
  return it != set.end() && it->starts_with(folder);
}

// Cuts the path at its last slash and moves left, so the first hit is the longest source. The
// views returned point into `table`, which must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> find_mapping_for(
    const std::map<std::string, std::string>& table, std::string_view path) {
  // The test for `slash > 0` also ends the walk: at 0, `slash - 1` would wrap round and the search
  // would begin again from the end of the path.
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    auto it = table.find(std::string(path.substr(0, slash)));
    if (it != table.end()) return std::pair<std::string_view, std::string_view>(it->first, it->second);
  }
  return std::nullopt;
}

// An unticked entry keeps its action and loses only the write, so the plan can still show what was
// chosen. A conflict is written only on an explicit replace, whereas a new file needs no choice.
std::pair<ChoiceAction, bool> decide_import_file(ImportFileStatus status, std::optional<ChoiceAction> choice,
                                                 bool selective_and_not_selected) {
  switch (status) {
    case ImportFileStatus::new_file:
      if (!choice || *choice == ChoiceAction::replace) return {ChoiceAction::replace, !selective_and_not_selected};
      return {*choice, false};
    case ImportFileStatus::same:
      // Writing a file over the same bytes would only cost a backup.
      return {choice.value_or(ChoiceAction::keep), false};
    case ImportFileStatus::conflict:
      if (choice == ChoiceAction::replace) return {ChoiceAction::replace, !selective_and_not_selected};
      return {choice.value_or(ChoiceAction::keep), false};
  }
  return {ChoiceAction::keep, false};
}

// Both limits are tested before any field changes, which is what leaves the totals intact after a
// refusal.
Result<void> ImportTotals::add_written(std::uint64_t size, std::optional<std::uint64_t> current_size) {
  if (total_bytes > UINT64_MAX - size) return invalid_archive();
  // Comparing with the room left avoids an overflowing sum. The subtraction cannot wrap, since
  // this same test keeps backup_bytes at or below the limit.
  if (current_size && *current_size > kMaxImportBackupBytes - backup_bytes) return invalid_archive();
  total_bytes += size;
  ++write_count;
  if (current_size) {
    ++backup_count;
    backup_bytes += *current_size;
  }
  return {};
}

Result<ImportAnalysis> analyze_import(const ImportAnalysisRequest& request, const CancelFlag& cancel,
                                      const VerifyProgress& progress, const SystemProbe& probe) {
  // Comes before the check for absolute paths, so a destination that is not on the list is
  // answered as such, whatever its form.
  auto known = require_known_installation(request.destination, request.configured);
  if (!known) return std::unexpected(known.error());
  if (!is_absolute(request.archive) || !is_absolute(request.destination)) return unsafe_path();
  // Links above the root are the user's layout; the root is held from here on.
  auto root = open_installation_root(request.destination);
  if (!root) return std::unexpected(root.error());
  if (!classify_installation_dir(request.destination).valid) return unsafe_path();

  auto opened = open_and_verify(request.archive, cancel, progress);
  if (!opened) return std::unexpected(opened.error());
  // A reference into `opened`, whose manifest is moved out in the return statement; every use of
  // it has to come before that.
  const Manifest& manifest = opened->manifest;
  if (manifest.mode == ExportMode::inventory) return fail("IMPORT_FAILED", "import.inventoryOnly");

  // An ordered set, because any_key_under relies on lower_bound to find the entries below a
  // folder.
  std::set<std::string> entries;
  for (const Entry& entry : manifest.entries) entries.insert(entry.path);
  auto mappings = accept_mappings(request.options.mappings, entries);
  if (!mappings) return std::unexpected(mappings.error());
  auto choices = accept_choices(request.options.choices, entries);
  if (!choices) return std::unexpected(choices.error());
  auto selected = accept_selected(request.options.selected, entries);
  if (!selected) return std::unexpected(selected.error());
  const bool selective = request.options.mode == ImportMode::selective;

  ImportSummary summary;
  summary.files.reserve(manifest.entries.size());
  std::set<std::string> upper_destinations;
  std::set<std::string> identity_keys;
  std::set<std::string> accounts, profiles, addons;
  ImportTotals totals;
  std::vector<std::string> destinations;
  destinations.reserve(manifest.entries.size());
  for (const Entry& entry : manifest.entries) {
    std::string destination = entry.path;
    if (auto mapping = find_mapping_for(*mappings, entry.path)) {
      // The rest of the path keeps its leading slash. With "WTF/Account/A" mapped to
      // "WTF/Account/B", "WTF/Account/A/x.lua" is cut at 13, leaving "/x.lua", and becomes
      // "WTF/Account/B/x.lua".
      destination = std::string(mapping->second) + entry.path.substr(mapping->first.size());
    }
    destinations.push_back(std::move(destination));
  }
  // Results are matched to entries by index, so `destinations` must hold one path per entry in
  // manifest order. Errors stay inside each result until the loop below reaches that entry, which
  // keeps the answer that of the earliest bad entry.
  const std::vector<TargetNow> found = look_up_targets(*root, destinations, cancel);
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const Entry& entry = manifest.entries[i];
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    std::string& destination = destinations[i];
    // Two entries that differ only in letter case may not both be written: the journal holds no
    // two records that are equal once fully upper-cased.
    if (!upper_destinations.insert(to_upper_full(destination)).second) return collision();
    const TargetNow& target = found[i];
    if (!target.identity_key) return std::unexpected(target.identity_key.error());
    // A second test beside the upper-cased one: destinations spelled differently still collide
    // when the lookup gave them the same key.
    if (!identity_keys.insert(*target.identity_key).second) return collision();
    const Result<FileDigest>& current = target.current;
    if (!current) return std::unexpected(current.error());

    // exists() is asked first because the digest is dereferenced only for a file that is there.
    ImportFileStatus status = !current->exists()            ? ImportFileStatus::new_file
                              : *current->digest == entry.blake3 ? ImportFileStatus::same
                                                                 : ImportFileStatus::conflict;
    std::optional<ChoiceAction> choice;
    if (auto it = choices->find(entry.path); it != choices->end()) choice = it->second;
    auto [action, write] = decide_import_file(status, choice, selective && !selected->contains(entry.path));

    if (write) {
      // The current size is passed only for an existing file; its presence is what makes
      // add_written count a backup.
      if (auto added = totals.add_written(entry.size, current->exists() ? std::optional<std::uint64_t>(current->size) : std::nullopt); !added) {
        return std::unexpected(added.error());
      }
    }

    // The lists name what the archive holds, so a relocated entry counts under its archive name.
    std::vector<std::string_view> pieces = split_at_slash(entry.path);
    // Four pieces mean that something lies below the account folder.
    if (pieces.size() >= 4 && pieces[0] == "WTF" && pieces[1] == "Account") {
      accounts.emplace(pieces[2]);
      if (pieces.size() >= 6 && pieces[3] != "SavedVariables") {
        // The pieces are views into entry.path, so the end of the fifth one gives the length to
        // keep: "WTF/Account/A/Realm/Char/x.lua" is cut at 24, giving "WTF/Account/A/Realm/Char".
        profiles.insert(entry.path.substr(0, static_cast<std::size_t>(pieces[4].data() + pieces[4].size() - entry.path.data())));
      }
    }
    if (pieces.size() >= 4 && pieces[0] == "Interface" && pieces[1] == "AddOns") addons.emplace(pieces[2]);

    ImportFile file;
    file.source = entry.path;
    file.destination = std::move(destination);
    file.size = entry.size;
    file.source_hash = entry.blake3;
    if (current->exists()) {
      file.current_hash = current->digest;
      file.current_size = current->size;
    }
    file.status = status;
    file.action = action;
    file.write = write;
    summary.files.push_back(std::move(file));
  }

  // A file may not stand where another entry needs a folder.
  for (const std::string& upper : upper_destinations) {
    // Tries each folder of the destination against the files, both upper-cased, so a difference in
    // letter case does not hide a clash. It waits for the full set because the clashing file may
    // come later in the manifest.
    for (std::size_t slash = upper.find('/'); slash != std::string::npos; slash = upper.find('/', slash + 1)) {
      if (upper_destinations.contains(upper.substr(0, slash))) return collision();
    }
  }

  // Two missing folders that the game tells apart (`Straße`, `STRASSE`) but that are one once
  // fully upper-cased: the journal, which keeps folders by that rule, cannot list both, so one
  // transaction cannot make them. Both are named.
  std::vector<std::string_view> paths;
  // These views point into summary.files, so that vector must not grow or be changed while they
  // are in use.
  paths.reserve(summary.files.size());
  for (const ImportFile& file : summary.files) paths.push_back(file.destination);
  std::map<std::string, std::string> upper_folders;
  for (std::string& folder : missing_game_folders(*root, paths)) {
    auto [known, added] = upper_folders.try_emplace(to_upper_full(folder), folder);
    if (!added) {
      return std::unexpected(
          AppError("IMPORT_FAILED", "import.mappingCollision").with_context(known->second + "\n" + folder));
    }
  }

  summary.write_count = totals.write_count;
  summary.backup_count = totals.backup_count;
  summary.total_bytes = totals.total_bytes;
  summary.source_label = manifest.source.label;
  summary.source_variant = manifest.source.variant;
  summary.destination_variant = classify_installation_dir(root->real_path).variant;
  // Copying from a set gives each name once and in ascending byte order.
  summary.accounts.assign(accounts.begin(), accounts.end());
  summary.profiles.assign(profiles.begin(), profiles.end());
  summary.addons.assign(addons.begin(), addons.end());
  // True as soon as a mapping was given, even one that maps a folder onto itself.
  summary.relocated = !mappings->empty();
  summary.process_status = probe.detect_installation_process(root->real_path);
  return ImportAnalysis{std::move(root->real_path), std::move(opened->manifest_hash), std::move(opened->manifest),
                        std::move(summary)};
}

}  // namespace varnwick
