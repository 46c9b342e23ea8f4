/*
 * Turns the scanned folders and files of a WTF tree into accounts with their realms and
 * characters, and into one configuration entry per file. The folders alone build the account tree.
 * The files are placed by the depth of their path, then those in a SavedVariables folder are tied
 * by name to addons and to the variables these declare. Both passes take paths relative to WTF
 * with "/" between components.
 */
#include "engine/scan/profiles.h"

#include <map>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>

#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

// Returns at least one component, even for an empty path, which is why callers may use c[0] and
// c.back() unchecked. The parts are views into the given path.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t cut = path.find('/');
    parts.push_back(path.substr(0, cut));
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

bool is_account_folder(std::string_view name) { return names_equal_ignore_case(name, "Account"); }
bool is_saved_variables_folder(std::string_view name) { return names_equal_ignore_case(name, "SavedVariables"); }

// Both suffixes lead to the same name, "Foo.lua" and "Foo.lua.bak" to "Foo", so a backup is tied
// to the same addon as the file itself.
std::optional<std::string> base_name(std::string_view name) {
  if (ends_with_ignore_case(name, ".lua.bak")) return std::string(name.substr(0, name.size() - 8));
  if (ends_with_ignore_case(name, ".lua")) return std::string(name.substr(0, name.size() - 4));
  return std::nullopt;
}

}  // namespace

const char* scope_text(ConfigurationScope scope) {
  switch (scope) {
    case ConfigurationScope::installation: return "installation";
    case ConfigurationScope::account: return "account";
    case ConfigurationScope::character: return "character";
  }
  return "installation";
}

Profiles read_account_profiles(const std::vector<std::string>& wtf_folders,
                               const std::vector<ScannedFile>& wtf_files, const std::vector<Addon>& addons) {
  // Account to realm to characters. Maps and sets drop repeats and give the output a sorted order
  // that does not depend on the order of the scan.
  std::map<std::string, std::map<std::string, std::set<std::string>>> tree;
  for (const std::string& folder : wtf_folders) {
    auto c = split_components(folder);
    if (c.size() < 2 || !is_account_folder(c[0])) continue;
    // Creates the account even when no realm follows. Further down, the account's own
    // SavedVariables folder is kept from passing as a realm.
    auto& realms = tree[std::string(c[1])];
    if (c.size() < 3 || is_saved_variables_folder(c[2])) continue;
    auto& characters = realms[std::string(c[2])];
    if (c.size() >= 4) characters.insert(std::string(c[3]));
  }

  Profiles profiles;
  for (auto& [account, realms] : tree) {
    AccountProfile profile{account, {}};
    for (auto& [realm, characters] : realms) {
      profile.realms.push_back({realm, std::vector<std::string>(characters.begin(), characters.end())});
    }
    profiles.accounts.push_back(std::move(profile));
  }

  // The addons of each id, in inventory order, under the id's letter-case folding: names that
  // differ only in letter case meet under one entry.
  std::unordered_map<std::string, std::vector<const Addon*>> addons_by_id;
  // The pointers refer into `addons`, which must stay unchanged while they are used. The result
  // receives copies of the ids.
  for (const Addon& addon : addons) addons_by_id[ascii_lower(addon.id)].push_back(&addon);

  profiles.configurations.reserve(wtf_files.size());
  for (const ScannedFile& file : wtf_files) {
    auto c = split_components(file.path);
    ConfigurationFile config;
    config.path = "WTF/" + file.path;
    config.size_bytes = file.size;
    config.modified_ms = file.modified_ms;

    bool in_account = is_account_folder(c[0]);
    // "Account/A/Realm/Char/x.txt" has five components and belongs to a character.
    // "Account/A/SavedVariables/Foo.lua" has four and falls to the account, as does a deeper file
    // below that folder. Paths that fit neither branch keep the entry's default scope.
    if (in_account && c.size() >= 5 && !is_saved_variables_folder(c[2])) {
      config.scope = ConfigurationScope::character;
      config.account = std::string(c[1]);
      config.realm = std::string(c[2]);
      config.character = std::string(c[3]);
    } else if (in_account && c.size() >= 3) {
      config.scope = ConfigurationScope::account;
      config.account = std::string(c[1]);
    }

    bool any_saved_variables_folder = false;
    for (std::string_view part : c) any_saved_variables_folder = any_saved_variables_folder || is_saved_variables_folder(part);
    auto base = base_name(c.back());
    config.saved_variables = base.has_value() && any_saved_variables_folder;
    if (config.saved_variables) {
      std::set<std::string> declared;
      const auto same_name = addons_by_id.find(ascii_lower(*base));
      for (const Addon* addon : same_name == addons_by_id.end() ? std::span<const Addon* const>()
                                                                 : std::span<const Addon* const>(same_name->second)) {
        config.addon_ids.push_back(addon->id);
        // An addon without active metadata keeps its id in the list but adds no variable names.
        if (const TocMetadata* toc = addon->active()) {
          const auto& names = config.scope == ConfigurationScope::character ? toc->saved_variables_per_character
                                                                            : toc->saved_variables;
          // The set merges names that several addons declare and leaves them sorted.
          declared.insert(names.begin(), names.end());
        }
      }
      config.declared_variables.assign(declared.begin(), declared.end());
    }
    // Shared when at least two addons claim the file, or when it lies outside any SavedVariables
    // folder and belongs to no character. A saved file claimed by one addon is not shared.
    config.shared = config.addon_ids.size() >= 2 ||
                    (config.scope != ConfigurationScope::character && !any_saved_variables_folder);
    profiles.configurations.push_back(std::move(config));
  }
  return profiles;
}

}  // namespace varnwick
