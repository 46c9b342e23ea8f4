/*
 * Turns a user's selection into a plan: the installation is scanned, the selection is resolved
 * against the inventory into sets of addon ids and configuration paths, and for a selective export
 * those become the starting paths of a walk over the disk. The walk calls itself for each
 * subfolder and appends to one file list, with one visit count shared by all starting paths. The
 * list is then sorted and checked for clashing paths and total size before the inventory is cut
 * down to what was chosen. Resolution comes first, since walk and cut read its sets.
 */
#include "engine/export/export_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "engine/archive/archive_paths.h"
#include "engine/core/file_io.h"
#include "engine/core/game_names.h"
#include "engine/core/installation_root.h"
#include "engine/core/relative_path.h"
#include "engine/core/utf8_text.h"
#include "engine/scan/installation.h"
#include "engine/scan/inventory.h"
#include "engine/scan/inventory_json.h"

namespace varnwick {

namespace {

using NameSet = std::set<std::string, std::less<>>;

AppError with_path(ErrorKind kind, std::string_view path) { return AppError(kind).with_context(path); }

// The walk below one starting path, every folder held open while its entries are taken.
class Collector {
 public:
  // The list and the count belong to the caller and are held by reference, so collectors made one
  // after another for several starting paths add to the same plan.
  Collector(std::vector<PlannedFile>& files, const CancelFlag& cancel, std::uint64_t& visits)
      : files_(files), cancel_(cancel), visits_(visits) {}

  // Folders count as well as files, so a tree of empty folders also runs into the limit. As the
  // flag is read here, a walk notices a cancel at its next entry.
  Result<void> count_visit() {
    if (cancel_.cancelled()) return fail("CANCELLED", "export.cancelled");
    if (++visits_ > kMaxPlanVisits) return fail("EXPORT_LIMIT", "export.limit");
    return {};
  }

  // Takes the entry `name` of `parent` (whose device is `parent_device`), found at `path`.
  Result<void> take(const platform::DirHandle& parent, std::uint64_t parent_device, const std::string& name,
                    const platform::FileInfo& info, const std::string& path) {
    switch (info.kind) {
      case platform::FileKind::regular:
        // A file of exactly the limit still passes; one byte more is refused.
        if (info.size > kMaxPlannedFileSize) return std::unexpected(with_path({"EXPORT_LIMIT", "export.limit"}, path));
        // Device and inode are kept beside size and time, so that a file replaced by another of
        // the same size and time can still be told apart.
        files_.push_back(PlannedFile{path, info.size, info.modified_ns, FileIdentity{info.device, info.inode}});
        return {};
      case platform::FileKind::directory:
        // A folder of another volume stands where the game sees a folder of this one: as a
        // junction would, it leads outside the installation.
        if (info.device != parent_device) {
          return std::unexpected(with_path({"SOURCE_LINK", "export.sourceLink"}, path));
        }
        // The devices are equal at this point, so the value handed on is the device of the folder
        // being entered and serves its children as `parent_device`.
        return take_folder(parent, name, info.device, path);
      case platform::FileKind::symlink:
        return std::unexpected(with_path({"SOURCE_LINK", "export.sourceLink"}, path));
      case platform::FileKind::other:
        // A FIFO, socket or device is no settings file, and reading one could block forever.
        return std::unexpected(with_path({"SOURCE_READ", "export.sourceRead"}, path));
    }
    // Reached only if `kind` holds a value outside the enumerators; such an entry is refused as
    // unreadable.
    return std::unexpected(with_path({"SOURCE_READ", "export.sourceRead"}, path));
  }

 private:
  // Lists one folder and hands its entries back to `take`, which calls this again for subfolders.
  // One folder handle stays open per level, so the depth that validate_relative_path allows also
  // bounds the handles in use.
  Result<void> take_folder(const platform::DirHandle& parent, const std::string& name, std::uint64_t device,
                           const std::string& path) {
    auto dir = platform::open_directory_beneath(parent, name);
    if (!dir) {
      // The entry was a folder when it was examined but may have been replaced before this open. A
      // link found now gets the same error as one seen by `take`.
      if (dir.error().number == platform::kLinkOnTheWay) {
        return std::unexpected(with_path({"SOURCE_LINK", "export.sourceLink"}, path));
      }
      return std::unexpected(with_path({"SOURCE_READ", "export.sourceRead"}, path));
    }
    // The listing takes the handle over; entries are read and opened relative to it.
    auto reader = platform::DirReader::take(std::move(*dir));
    if (!reader) return std::unexpected(with_path({"SOURCE_READ", "export.sourceRead"}, path));
    const platform::DirHandle& folder = reader->folder();
    for (;;) {
      auto next = reader->next();
      if (!next) return std::unexpected(with_path({"SOURCE_READ", "export.sourceRead"}, path));
      // An empty optional without an error marks the end of the listing, the one way this loop
      // ends in success.
      if (!*next) return {};
      const std::string& child_name = (*next)->name;
      // The error names the folder, because the entry's own name cannot be written as text.
      if (!is_valid_utf8(child_name)) {
        return std::unexpected(with_path({"INVALID_ARCHIVE", "export.invalidArchive"}, path));
      }
      // Counting comes before the path check and the stat, so the limit covers entries that are
      // refused afterwards too.
      if (auto counted = count_visit(); !counted) return counted;
      std::string child = path + "/" + child_name;
      // This error goes up as it is, without the path as context.
      if (auto valid = validate_relative_path(child); !valid) return valid;
      // The lookup goes through the open folder and not through the full path, so it concerns the
      // entry just listed even if a folder further up has been moved meanwhile.
      auto info = platform::stat_at(folder, child_name);
      if (!info) return std::unexpected(with_path({"SOURCE_READ", "export.sourceRead"}, child));
      if (auto taken = take(folder, device, child_name, *info, child); !taken) return taken;
    }
  }

  std::vector<PlannedFile>& files_;
  const CancelFlag& cancel_;
  std::uint64_t& visits_;
};

// The addon set, the configuration set and the shared configurations of a selection.
struct ResolvedSelection {
  // Sets drop repeats, so an addon chosen both by id and through its group is walked once, and
  // they give the starting paths a fixed order.
  NameSet addons;
  NameSet configurations;
  std::vector<std::string> shared_configurations;
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A chosen account covers its files at account, realm and character level. A target without a
// character covers the files of that realm only: ALICE/Realm1 takes Hero's files but not
// WTF/Account/ALICE/config-cache.wtf, which has no realm.
bool belongs_to_profiles(const ConfigurationFile& config, const Selection& selection) {
  if (config.account && contains(selection.accounts, *config.account)) return true;
  for (const ProfileTarget& target : selection.profiles) {
    // An empty optional is unequal to any string, so a file without an account or realm matches no
    // target.
    if (config.account != target.account || config.realm != target.realm) continue;
    if (!target.character || config.character == target.character) return true;
  }
  return false;
}

// First checks that each name in the selection exists in the inventory, then decides file by file
// what joins. Outside selective mode plan_export has emptied the lists, so the checks have nothing
// to refuse.
Result<ResolvedSelection> resolve_selection(const Inventory& inventory, const Selection& selection) {
  auto invalid = [] { return fail("INVALID_SELECTION", "export.invalidSelection"); };
  ResolvedSelection resolved;
  // The keys are views of ids inside `inventory`, which must outlive this map and stay unchanged
  // while it is used.
  std::map<std::string_view, const Addon*> addons;
  for (const Addon& addon : inventory.addons) addons.emplace(addon.id, &addon);

  for (const std::string& id : selection.addon_ids) {
    if (!addons.contains(id)) return invalid();
    resolved.addons.insert(id);
  }
  for (const std::string& id : selection.group_ids) {
    auto group = std::find_if(inventory.groups.begin(), inventory.groups.end(),
                              [&](const AddonGroup& g) { return g.id == id; });
    if (group == inventory.groups.end()) return invalid();
    resolved.addons.insert(group->module_ids.begin(), group->module_ids.end());
  }
  const auto& accounts = inventory.profiles.accounts;
  auto find_account = [&](std::string_view name) {
    return std::find_if(accounts.begin(), accounts.end(), [&](const AccountProfile& a) { return a.name == name; });
  };
  // Only existence is checked here; belongs_to_profiles applies the chosen accounts and profiles
  // in the loop further down.
  for (const std::string& name : selection.accounts) {
    if (find_account(name) == accounts.end()) return invalid();
  }
  for (const ProfileTarget& target : selection.profiles) {
    auto account = find_account(target.account);
    if (account == accounts.end()) return invalid();
    auto realm = std::find_if(account->realms.begin(), account->realms.end(),
                              [&](const RealmProfile& r) { return r.name == target.realm; });
    if (realm == account->realms.end()) return invalid();
    if (target.character && !contains(realm->characters, *target.character)) return invalid();
  }
  const auto& configurations = inventory.profiles.configurations;
  for (const std::string& path : selection.configuration_paths) {
    auto found = std::find_if(configurations.begin(), configurations.end(),
                              [&](const ConfigurationFile& c) { return c.path == path; });
    if (found == configurations.end()) return invalid();
    // A file named by its path is in from here on, whatever the profiles say, since the later loop
    // only adds.
    resolved.configurations.insert(path);
  }

  const bool selective = selection.mode == ExportMode::selective;
  // With neither accounts nor profiles chosen, the two include flags reach over the whole
  // installation; otherwise the chosen profiles narrow them.
  const bool no_profiles = selection.accounts.empty() && selection.profiles.empty();
  for (const ConfigurationFile& config : configurations) {
    bool joins = !selective;
    if (!joins) {
      const bool in_profiles = belongs_to_profiles(config, selection);
      // A file inside a chosen profile joins anyway, so this flag adds files only when no profile
      // is chosen. With addon Foo and profile ALICE/Realm2/Alt, Foo.lua of ALICE stays out.
      const bool associated = selection.include_associated && (no_profiles || in_profiles) &&
                              std::any_of(config.addon_ids.begin(), config.addon_ids.end(),
                                          [&](const std::string& id) { return resolved.addons.contains(id); });
      // Files of installation scope, such as WTF/Config.wtf, belong to no account and so could
      // never match a profile; their scope lets them in beside one.
      const bool shared = selection.include_shared && config.shared &&
                          (no_profiles || config.scope == ConfigurationScope::installation || in_profiles);
      joins = in_profiles || associated || shared;
    }
    if (joins) resolved.configurations.insert(config.path);
  }
  // Needed for an inventory export too, although it walks no files: filter_inventory would
  // otherwise drop the addons.
  if (!selective) {
    for (const Addon& addon : inventory.addons) resolved.addons.insert(addon.id);
  }

  // A second pass, as the set must be complete before it is read. The result keeps the inventory's
  // order, not the set's.
  for (const ConfigurationFile& config : configurations) {
    if (!resolved.configurations.contains(config.path)) continue;
    // The lookup covers the whole inventory and not just the chosen addons: Foo.lua counts as
    // shared because Foo_Options declares FooDB too, even when only Foo is exported. Ids the
    // inventory has no addon for are passed over.
    bool names_shared_addon = std::any_of(config.addon_ids.begin(), config.addon_ids.end(), [&](const std::string& id) {
      auto addon = addons.find(id);
      return addon != addons.end() && !addon->second->shared_variables.empty();
    });
    if (config.shared || config.addon_ids.size() >= 2 || names_shared_addon) {
      resolved.shared_configurations.push_back(config.path);
    }
  }
  return resolved;
}

// Two planned paths that one game folder would hold as one file, or a file where another path
// needs a folder: on a disk that ignores letter case the archive could never be imported.
Result<void> check_planned_paths(const std::vector<PlannedFile>& files) {
  // Only membership counts, in plan order: hashed, as the upper-case forms are.
  std::unordered_set<std::string> lower;
  // Lower and upper case are both needed, as each finds pairs the other misses: "SS" and "ß" meet
  // only in upper case, "İ" and "i" with a combining dot only in lower case.
  lower.reserve(files.size());
  ArchivePathSet upper;
  upper.reserve(files.size());
  std::uint64_t total = 0;
  for (const PlannedFile& file : files) {
    // The files arrive sorted, so the path reported is the later of the two in byte order.
    if (!lower.insert(to_lower_full(file.path)).second || !upper.insert(file.path)) {
      return std::unexpected(with_path({"INVALID_ARCHIVE", "export.invalidArchive"}, file.path));
    }
    // Subtracting avoids an overflowing sum, and `total` never passes the limit, so the difference
    // cannot wrap. After eight files of 8 GiB the rest is 0: an empty ninth file passes, one of a
    // single byte fails.
    if (file.size > kMaxPlannedTotal - total) return fail("EXPORT_LIMIT", "export.limit");
    total += file.size;
  }
  // The set answers for the whole plan at once; the slow search below runs only after a clash, to
  // find a path to report.
  if (!upper.files_and_folders_apart()) {
    for (const PlannedFile& file : files) {
      std::string_view path = file.path;
      // Tries each parent folder of the path. For "WTF/a/x" these are "WTF" and "WTF/a", and the
      // second meets a planned file "WTF/A".
      for (std::size_t slash = path.find('/'); slash != path.npos; slash = path.find('/', slash + 1)) {
        if (upper.contains(path.substr(0, slash))) {
          return std::unexpected(with_path({"INVALID_ARCHIVE", "export.invalidArchive"}, file.path));
        }
      }
    }
    // The clash stands even if the search finds no path to name.
    return fail("INVALID_ARCHIVE", "export.invalidArchive");
  }
  return {};
}

bool text_in(const nlohmann::json& value, const NameSet& names) {
  return value.is_string() && names.contains(value.get_ref<const std::string&>());
}

// Removes the elements of the array `value[key]` for which `drop` holds.
template <typename Drop>
void erase_from(nlohmann::json& value, std::string_view key, Drop drop) {
  auto member = value.find(key);
  // A missing member or one that is no array is left as it is, so callers need not check first.
  if (member == value.end() || !member->is_array()) return;
  auto& items = member->get_ref<nlohmann::json::array_t&>();
  std::erase_if(items, drop);
}

// Null means that the key is absent; a member holding a JSON null still gives a pointer. The
// pointer leads into `value` and must not be used after that object changes.
const nlohmann::json* member_of(const nlohmann::json& value, std::string_view key) {
  auto member = value.find(key);
  return member == value.end() ? nullptr : &*member;
}

// The inventory as the manifest stores it: only the selected addons, groups and configuration
// files (and, for a selective export, the accounts, realms and characters they belong to),
// without the installation's path; totals and warnings stay those of the whole scan.
void filter_inventory(nlohmann::json& value, const ResolvedSelection& resolved, bool selective) {
  if (auto installation = value.find("installation"); installation != value.end() && installation->is_object()) {
    installation->erase("path");
  }
  erase_from(value, "addons", [&](const nlohmann::json& addon) {
    const nlohmann::json* id = addon.is_object() ? member_of(addon, "id") : nullptr;
    return id == nullptr || !text_in(*id, resolved.addons);
  });
  if (auto groups = value.find("groups"); groups != value.end() && groups->is_array()) {
    // The modules go first, so that the next step can recognise emptied groups. With only
    // Foo_Options chosen, the group Foo stays with that one module; with only Bar chosen it is
    // dropped.
    for (nlohmann::json& group : *groups) {
      if (group.is_object()) {
        erase_from(group, "moduleIds", [&](const nlohmann::json& id) { return !text_in(id, resolved.addons); });
      }
    }
    erase_from(value, "groups", [](const nlohmann::json& group) {
      const nlohmann::json* modules = group.is_object() ? member_of(group, "moduleIds") : nullptr;
      return modules == nullptr || !modules->is_array() || modules->empty();
    });
  }
  auto profiles = value.find("profiles");
  if (profiles == value.end() || !profiles->is_object()) return;
  erase_from(*profiles, "configurations", [&](const nlohmann::json& config) {
    const nlohmann::json* path = config.is_object() ? member_of(config, "path") : nullptr;
    return path == nullptr || !text_in(*path, resolved.configurations);
  });
  if (!selective) return;

  // What to keep is read from the configuration files left by the step above, not from the
  // selection. A chosen account without files therefore disappears, and one reached only through a
  // file's path appears.
  NameSet kept_accounts;
  // Account, realm and character form the key together, because two realms may each have a
  // character of the same name.
  std::set<std::tuple<std::string, std::string, std::string>> kept_characters;
  if (const nlohmann::json* configs = member_of(*profiles, "configurations"); configs && configs->is_array()) {
    for (const nlohmann::json& config : *configs) {
      if (!config.is_object()) continue;
      const nlohmann::json* account = member_of(config, "account");
      const nlohmann::json* realm = member_of(config, "realm");
      const nlohmann::json* character = member_of(config, "character");
      // Files of the whole installation carry no account and keep none alive.
      if (account == nullptr || !account->is_string()) continue;
      kept_accounts.insert(account->get<std::string>());
      if (realm && realm->is_string() && character && character->is_string()) {
        kept_characters.emplace(account->get<std::string>(), realm->get<std::string>(), character->get<std::string>());
      }
    }
  }
  erase_from(*profiles, "accounts", [&](const nlohmann::json& account) {
    const nlohmann::json* name = account.is_object() ? member_of(account, "name") : nullptr;
    return name == nullptr || !text_in(*name, kept_accounts);
  });
  auto accounts = profiles->find("accounts");
  if (accounts == profiles->end() || !accounts->is_array()) return;
  for (nlohmann::json& account : *accounts) {
    // `at` and `get` cannot throw here: the erase above removed the accounts whose name is missing
    // or no string.
    const std::string account_name = account.at("name").get<std::string>();
    auto realms = account.find("realms");
    if (realms == account.end() || !realms->is_array()) continue;
    for (nlohmann::json& realm : *realms) {
      const nlohmann::json* realm_name = realm.is_object() ? member_of(realm, "name") : nullptr;
      if (realm_name == nullptr || !realm_name->is_string()) continue;
      const std::string realm_text = realm_name->get<std::string>();
      erase_from(realm, "characters", [&](const nlohmann::json& character) {
        return !character.is_string() ||
               !kept_characters.contains({account_name, realm_text, character.get<std::string>()});
      });
    }
    // Runs after the characters are filtered, so realms left empty go. The account itself stays,
    // with an empty list, when its chosen files all lie at account level.
    erase_from(account, "realms", [](const nlohmann::json& realm) {
      const nlohmann::json* characters = realm.is_object() ? member_of(realm, "characters") : nullptr;
      return characters == nullptr || !characters->is_array() || characters->empty();
    });
  }
}

// The last component of the root, as "_retail_" for "/games/_retail_/". For "/" alone the label is
// empty.
std::string root_label(std::string_view canonical_root) {
  while (canonical_root.size() > 1 && canonical_root.ends_with('/')) canonical_root.remove_suffix(1);
  std::size_t slash = canonical_root.rfind('/');
  std::string_view last = slash == std::string_view::npos ? canonical_root : canonical_root.substr(slash + 1);
  return decode_utf8_lossy(last);
}

}  // namespace

Result<void> collect_export_files(const SourceRoot& root, std::string_view path, std::vector<PlannedFile>& files,
                                  const CancelFlag& cancel, std::uint64_t& visits) {
  Collector collector(files, cancel, visits);
  // The starting path is a visit of its own, so starting at a single file costs one.
  if (auto counted = collector.count_visit(); !counted) return counted;
  auto entry = resolve_source_path(root, path);
  if (!entry) return std::unexpected(entry.error());
  // resolve_source_path has compared a folder's device with its parent's already.
  return collector.take(entry->parent, entry->info.device, entry->name, entry->info, std::string(path));
}

Result<ExportPlan> plan_export(const std::string& root, Selection selection, const CancelFlag& cancel,
                               const ScanProgress& progress) {
  // Leftover names must neither fail the resolution nor show up in the plan. The include flags
  // stay as given; resolve_selection does not read them outside selective mode.
  if (selection.mode != ExportMode::selective) {
    selection.addon_ids.clear();
    selection.group_ids.clear();
    selection.configuration_paths.clear();
    selection.accounts.clear();
    selection.profiles.clear();
  }
  if (!classify_installation_dir(root).valid) return fail("INVALID_INSTALLATION", "errors.invalidInstallation");
  // Links above the root are the user's layout; the real folder is held from here on.
  auto held = open_installation_root(root);
  if (!held) return fail("SOURCE_READ", "export.sourceRead");
  // Points into `held`, which lives until the return; the next line moves only the handle out of
  // it.
  const std::string* canonical = &held->real_path;
  SourceRoot source_root{held->real_path, std::move(held->handle), GameTreeSpellings::of(held->real_path)};

  ScanContext context(cancel, progress);
  auto inventory = build_inventory(*canonical, context, {});
  if (!inventory) return std::unexpected(inventory.error());
  // Holds for all modes: a plan from an incomplete scan would leave things out without saying so.
  if (!inventory->complete) return fail("PARTIAL_INVENTORY", "export.partialInventory");

  auto resolved = resolve_selection(*inventory, selection);
  if (!resolved) return std::unexpected(resolved.error());

  std::vector<std::string> starts;
  if (selection.mode == ExportMode::full) {
    starts = {"Interface/AddOns", "WTF"};
  } else if (selection.mode == ExportMode::selective) {
    // Both lists come from sets, so no start repeats. A repeated one would plan its files twice,
    // and check_planned_paths would refuse them as clashing.
    for (const std::string& id : resolved->addons) starts.push_back("Interface/AddOns/" + id);
    starts.insert(starts.end(), resolved->configurations.begin(), resolved->configurations.end());
  }
  std::vector<PlannedFile> files;
  // Declared outside the loop, so the visit limit holds for the plan and not for each start.
  std::uint64_t visits = 0;
  for (const std::string& start : starts) {
    if (auto collected = collect_export_files(source_root, start, files, cancel, visits); !collected) {
      return std::unexpected(collected.error());
    }
  }
  // Folder listings come in no dependable order; sorting makes two plans of the same tree
  // comparable. Bytes decide: "Foo.toc" precedes "code.lua", as upper-case letters have the
  // smaller values.
  std::stable_sort(files.begin(), files.end(),
                   [](const PlannedFile& a, const PlannedFile& b) { return a.path < b.path; });
  if (auto checked = check_planned_paths(files); !checked) return std::unexpected(checked.error());
  // A full export of empty folders is still a plan, and an inventory export has no files by
  // design.
  if (selection.mode == ExportMode::selective && files.empty()) {
    return fail("EMPTY_SELECTION", "export.emptySelection");
  }

  Source source{root_label(*canonical), std::string(game_variant_text(inventory->installation.variant)),
                inventory->game_version};
  auto value = inventory_to_value(*inventory);
  if (!value) return fail("INVALID_ARCHIVE", "export.invalidArchive");
  filter_inventory(*value, *resolved, selection.mode == ExportMode::selective);
  // An inventory export never enters the walk, so count_visit has not looked at the flag for it.
  if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");

  return ExportPlan{*canonical,      std::move(selection), std::move(files), std::move(source),
                    std::move(resolved->shared_configurations), std::move(*value)};
}

ExportSummary summarize_export_plan(const ExportPlan& plan) {
  ExportSummary summary;
  summary.mode = plan.selection.mode;
  summary.file_count = plan.files.size();
  // The sum cannot overflow, as check_planned_paths has held the same sizes to 64 GiB.
  for (const PlannedFile& file : plan.files) summary.total_bytes += file.size;
  // Read from the filtered inventory rather than the selection, so modules brought in by a group
  // and the addons of a full export are listed as well.
  if (const nlohmann::json* addons = member_of(plan.inventory, "addons"); addons && addons->is_array()) {
    for (const nlohmann::json& addon : *addons) {
      const nlohmann::json* id = addon.is_object() ? member_of(addon, "id") : nullptr;
      if (id && id->is_string()) summary.addon_ids.push_back(id->get<std::string>());
    }
  }
  summary.shared_configurations = plan.shared_configurations;
  return summary;
}

}  // namespace varnwick
