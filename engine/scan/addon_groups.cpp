/*
 * Links addons in two passes that must run in this order. The first matches folder names and
 * required dependencies by position, then writes the relations and shared variables back into each
 * addon. The second walks those relations and joins only addons whose names extend one another, so
 * it sees nothing until the first has filled related_modules.
 */
#include "engine/scan/addon_groups.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/utf8_text.h"

namespace varnwick {

const char* evidence_text(RelationEvidence evidence) {
  return evidence == RelationEvidence::dependency ? "dependency" : "prefix";
}

void build_addon_graph(std::vector<Addon>& addons) {
  std::unordered_map<std::string, std::size_t> by_lower_id;
  // Lookups ignore ASCII case. If two ids differ only in case, the later addon takes the entry.
  for (std::size_t i = 0; i < addons.size(); ++i) by_lower_id[ascii_lower(addons[i].id)] = i;
  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = by_lower_id.find(ascii_lower(name));
    if (it == by_lower_id.end()) return std::nullopt;
    return it->second;
  };

  // Keyed by position, so each pair has one evidence value and related_modules comes out in the
  // order of the addons.
  std::vector<std::map<std::size_t, RelationEvidence>> relations(addons.size());
  std::map<std::string, std::set<std::size_t>> declared_by;

  for (std::size_t x = 0; x < addons.size(); ++x) {
    const std::string& id = addons[x].id;
    // "Foo-Bar_Baz" is looked up as "Foo" and then "Foo-Bar"; the full name is never tried.
    for (std::size_t cut = id.find_first_of("_-"); cut != std::string::npos;
         cut = id.find_first_of("_-", cut + 1)) {
      auto y = find(std::string_view(id).substr(0, cut));
      if (!y || *y == x) continue;
      // try_emplace keeps a dependency that an earlier addon already recorded, whereas the
      // dependency loop below assigns and so overwrites a prefix.
      relations[x].try_emplace(*y, RelationEvidence::prefix);
      relations[*y].try_emplace(x, RelationEvidence::prefix);
    }
    const TocMetadata* toc = addons[x].active();
    if (toc == nullptr) continue;
    for (const std::string& dependency : toc->dependencies) {
      auto y = find(dependency);
      if (!y || *y == x) continue;
      relations[x][*y] = RelationEvidence::dependency;
      relations[*y][x] = RelationEvidence::dependency;
    }
    // The set counts an addon once even if it repeats a name or lists it in both places. Variable
    // names are compared with their case.
    for (const std::string& name : toc->saved_variables) declared_by[name].insert(x);
    for (const std::string& name : toc->saved_variables_per_character) declared_by[name].insert(x);
  }

  for (Addon& addon : addons) addon.shared_variables.clear();
  for (const auto& [name, positions] : declared_by) {
    if (positions.size() < 2) continue;
    for (std::size_t position : positions) addons[position].shared_variables.push_back(name);
  }
  for (std::size_t x = 0; x < addons.size(); ++x) {
    std::vector<RelatedModule> related;
    related.reserve(relations[x].size());
    for (const auto& [other, evidence] : relations[x]) related.push_back({addons[other].id, evidence});
    addons[x].related_modules = std::move(related);
  }
}

bool is_family_member(std::string_view prefix, std::string_view name) {
  if (name.size() <= prefix.size()) return false;
  if (!names_equal_ignore_case(name.substr(0, prefix.size()), prefix)) return false;
  char next = name[prefix.size()];
  return next == '_' || next == '-';
}

std::vector<AddonGroup> build_addon_groups(const std::vector<Addon>& addons) {
  // The views point into `addons`, which must stay unchanged while the groups are built.
  std::unordered_map<std::string_view, const Addon*> by_id;
  for (const Addon& addon : addons) by_id.try_emplace(addon.id, &addon);
  std::unordered_set<std::string_view> visited;
  std::vector<AddonGroup> groups;
  for (const Addon& start : addons) {
    if (visited.contains(start.id)) continue;
    std::vector<std::string_view> stack = {start.id};
    std::vector<std::string> members;
    while (!stack.empty()) {
      std::string_view id = stack.back();
      stack.pop_back();
      // An addon can be pushed by several relatives; this test lets it join once and ends the walk
      // on cycles, which symmetric relations always form.
      if (!visited.insert(id).second) continue;
      auto found = by_id.find(id);
      if (found != by_id.end()) {
        for (const RelatedModule& related : found->second->related_modules) {
          // The names decide, not the evidence, because a dependency may have replaced the prefix
          // evidence within a family. Both directions are tried to reach parents as well as
          // children.
          if (is_family_member(id, related.addon_id) || is_family_member(related.addon_id, id)) {
            stack.push_back(related.addon_id);
          }
        }
      }
      members.emplace_back(id);
    }
    std::sort(members.begin(), members.end());
    // Braced initializers are evaluated left to right, so the id is copied before the members are
    // moved away.
    groups.push_back({members.front(), std::move(members)});
  }
  return groups;
}

}  // namespace varnwick
