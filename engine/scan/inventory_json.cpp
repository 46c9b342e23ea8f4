/*
 * Builds the JSON tree of a finished inventory, once in a type that keeps members as they were
 * inserted and once in nlohmann::json, which sorts them by key. Both public functions run the same
 * template, so the order of the assignments below is the member order of the first form and has no
 * effect on the second. Values are made from the inside out: the parts of an addon or a profile
 * are finished first and then moved into their parent. The installation path is checked before
 * anything is built, and a bad one is the one failure reported.
 */
#include "engine/scan/inventory_json.h"

#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

// One renderer for both forms: the JSON type decides the member order.
template <typename J>
struct Renderer {
  // An absent value stays in the object as null, so the set of keys does not depend on the data.
  // Both arms are made a J so that the conditional has one type.
  static J optional_text(const std::optional<std::string>& value) {
    return value ? J(*value) : J(nullptr);
  }
  static J optional_count(const std::optional<std::uint64_t>& value) {
    return value ? J(*value) : J(nullptr);
  }
  static J texts(const std::vector<std::string>& values) {
    // A default-made J is null, so an empty vector would render as null without this; it has to
    // come out as [].
    J out = J::array();
    for (const std::string& value : values) out.push_back(value);
    return out;
  }

  static J installation(const InstallationRecord& record) {
    J out = J::object();
    out["path"] = record.path;
    out["variant"] = std::string(game_variant_text(record.variant));
    out["available"] = record.available;
    out["valid"] = record.valid;
    return out;
  }

  static J toc(const TocMetadata& toc) {
    J out = J::object();
    out["file"] = toc.file;
    out["title"] = optional_text(toc.title);
    out["originalTitle"] = optional_text(toc.original_title);
    J titles = J::object();
    // The locale becomes the key just as the parser stored it: a tag written Title-deDE arrives
    // here as "dede". Without localized titles the object is {} and not null.
    for (const auto& [locale, title] : toc.localized_titles) titles[locale] = title;
    out["localizedTitles"] = std::move(titles);
    out["notes"] = optional_text(toc.notes);
    out["author"] = optional_text(toc.author);
    out["version"] = optional_text(toc.version);
    out["dependencies"] = texts(toc.dependencies);
    out["optionalDependencies"] = texts(toc.optional_dependencies);
    out["savedVariables"] = texts(toc.saved_variables);
    out["savedVariablesPerCharacter"] = texts(toc.saved_variables_per_character);
    J fields = J::object();
    // A tag maps to an array even when it has one value, as in "interface":["1"], so readers need
    // no second case.
    for (const auto& [tag, values] : toc.fields) fields[tag] = texts(values);
    out["fields"] = std::move(fields);
    return out;
  }

  static J addon(const Addon& addon) {
    J out = J::object();
    out["id"] = addon.id;
    out["sizeBytes"] = addon.size_bytes;
    out["fileCount"] = addon.file_count;
    out["modifiedMs"] = optional_count(addon.modified_ms);
    J tocs = J::array();
    // The loop variable cannot be called toc, because that name would hide the function called on
    // this line. The same holds for the loop over the addons in inventory.
    for (const TocMetadata& t : addon.tocs) tocs.push_back(toc(t));
    out["tocs"] = std::move(tocs);
    // An index into tocs counted from 0, so the order of that array must not change on the way
    // out. The optional is tested and not the number: index 0 renders as 0, and null means that no
    // TOC is active.
    out["activeToc"] = addon.active_toc ? J(static_cast<std::uint64_t>(*addon.active_toc)) : J(nullptr);
    J related = J::array();
    for (const RelatedModule& module : addon.related_modules) {
      J entry = J::object();
      entry["addonId"] = module.addon_id;
      entry["evidence"] = evidence_text(module.evidence);
      related.push_back(std::move(entry));
    }
    out["relatedModules"] = std::move(related);
    out["sharedVariables"] = texts(addon.shared_variables);
    return out;
  }

  static J configuration(const ConfigurationFile& config) {
    J out = J::object();
    out["path"] = config.path;
    out["sizeBytes"] = config.size_bytes;
    out["modifiedMs"] = optional_count(config.modified_ms);
    out["scope"] = scope_text(config.scope);
    out["account"] = optional_text(config.account);
    out["realm"] = optional_text(config.realm);
    out["character"] = optional_text(config.character);
    out["addonIds"] = texts(config.addon_ids);
    out["declaredVariables"] = texts(config.declared_variables);
    out["savedVariables"] = config.saved_variables;
    out["shared"] = config.shared;
    return out;
  }

  static J profiles(const Profiles& profiles) {
    J accounts = J::array();
    for (const AccountProfile& account : profiles.accounts) {
      J realms = J::array();
      for (const RealmProfile& realm : account.realms) {
        J r = J::object();
        r["name"] = realm.name;
        r["characters"] = texts(realm.characters);
        realms.push_back(std::move(r));
      }
      J a = J::object();
      a["name"] = account.name;
      a["realms"] = std::move(realms);
      accounts.push_back(std::move(a));
    }
    J configurations = J::array();
    for (const ConfigurationFile& config : profiles.configurations) configurations.push_back(configuration(config));
    J out = J::object();
    out["accounts"] = std::move(accounts);
    out["configurations"] = std::move(configurations);
    return out;
  }

  static std::expected<J, std::string> inventory(const Inventory& inventory) {
    // A path may hold arbitrary bytes on POSIX systems, and dump() throws on invalid UTF-8 by
    // default. Refusing here gives the caller an error value instead of an exception at a later
    // point.
    if (!is_valid_utf8(inventory.installation.path)) {
      return std::unexpected(std::string(kInvalidUtf8PathText));
    }
    J out = J::object();
    out["installation"] = installation(inventory.installation);
    out["gameVersion"] = optional_text(inventory.game_version);
    J addons = J::array();
    for (const Addon& a : inventory.addons) addons.push_back(addon(a));
    out["addons"] = std::move(addons);
    J groups = J::array();
    for (const AddonGroup& group : inventory.groups) {
      J g = J::object();
      g["id"] = group.id;
      g["moduleIds"] = texts(group.module_ids);
      groups.push_back(std::move(g));
    }
    out["groups"] = std::move(groups);
    out["profiles"] = profiles(inventory.profiles);
    out["fileCount"] = inventory.file_count;
    out["sizeBytes"] = inventory.size_bytes;
    J warnings = J::array();
    for (const ScanWarning& warning : inventory.warnings) {
      J w = J::object();
      w["path"] = warning.path;
      w["messageKey"] = std::string(warning.message_key.view());
      warnings.push_back(std::move(w));
    }
    out["warnings"] = std::move(warnings);
    // Copied as stored and not worked out from the warnings above, so whoever fills an inventory
    // by hand has to keep the two in step.
    out["complete"] = inventory.complete;
    return out;
  }
};

}  // namespace

std::expected<Json, std::string> inventory_to_json(const Inventory& inventory) {
  return Renderer<Json>::inventory(inventory);
}

std::expected<nlohmann::json, std::string> inventory_to_value(const Inventory& inventory) {
  // Objects of nlohmann::json are sorted maps, so "addons" comes first here although
  // "installation" is assigned first.
  return Renderer<nlohmann::json>::inventory(inventory);
}

nlohmann::json variant_to_value(GameVariant variant) { return std::string(game_variant_text(variant)); }

}  // namespace varnwick
