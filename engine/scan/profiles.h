// The accounts, realms and characters under WTF/Account, and one record per file below WTF
// with its scope, the addons whose SavedVariables file it is and whether it is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/scan/addon.h"
#include "engine/scan/walk.h"

namespace varnwick {

struct RealmProfile {
  std::string name;
  std::vector<std::string> characters;  // byte order
  bool operator==(const RealmProfile&) const = default;
};

struct AccountProfile {
  std::string name;
  std::vector<RealmProfile> realms;  // byte order of names
  bool operator==(const AccountProfile&) const = default;
};

enum class ConfigurationScope { installation, account, character };

// "installation", "account" or "character".
const char* scope_text(ConfigurationScope scope);

struct ConfigurationFile {
  std::string path;  // "WTF/" + path below WTF
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_ms;
  ConfigurationScope scope = ConfigurationScope::installation;
  std::optional<std::string> account;    // scopes account and character
  std::optional<std::string> realm;      // scope character
  std::optional<std::string> character;  // scope character
  std::vector<std::string> addon_ids;           // addons whose SavedVariables file this is
  std::vector<std::string> declared_variables;  // what their active TOCs declare for the scope
  bool saved_variables = false;
  bool shared = false;
  bool operator==(const ConfigurationFile&) const = default;
};

struct Profiles {
  std::vector<AccountProfile> accounts;         // byte order of names
  std::vector<ConfigurationFile> configurations;  // in walk order
};

// Pure function of the WTF walk (paths relative to WTF) and the final addon list; reads no
// file and cannot fail.
Profiles read_account_profiles(const std::vector<std::string>& wtf_folders,
                               const std::vector<ScannedFile>& wtf_files, const std::vector<Addon>& addons);

}  // namespace varnwick
