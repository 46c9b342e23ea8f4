/*
 * Builds small installations from folder names and TOC text, runs build_addon_graph on them and
 * checks the relations, shared variables and groups that result. The text goes through the real
 * TOC parser, so these tests also depend on how it splits its lists. Groups are built only after
 * the graph, since they are derived from its relations.
 */
#include "engine/scan/addon_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Spec {
  std::string id;
  std::string toc_text;  // empty: no active TOC
};

// An empty text leaves active_toc unset, so active() returns nullptr and the addon contributes
// only its folder name.
std::vector<Addon> make_addons(const std::vector<Spec>& specs) {
  std::vector<Addon> addons;
  for (const Spec& spec : specs) {
    Addon addon;
    addon.id = spec.id;
    if (!spec.toc_text.empty()) {
      addon.tocs.push_back(parse_toc_file(spec.id + ".toc", spec.toc_text));
      addon.active_toc = 0;
    }
    addons.push_back(std::move(addon));
  }
  return addons;
}

// Flattens each relation to a pair of strings that the matchers can compare in order.
std::vector<std::pair<std::string, std::string>> relations_of(const Addon& addon) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : addon.related_modules) out.emplace_back(r.addon_id, evidence_text(r.evidence));
  return out;
}

using Rel = std::pair<std::string, std::string>;

TEST(AddonGraph, PrefixAndDependencyEvidence) {
  auto addons = make_addons({{"Foo", ""}, {"Foo_Options", ""}});
  build_addon_graph(addons);
  EXPECT_THAT(relations_of(addons[0]), ElementsAre(Rel{"Foo_Options", "prefix"}));
  EXPECT_THAT(relations_of(addons[1]), ElementsAre(Rel{"Foo", "prefix"}));
  EXPECT_THAT(build_addon_groups(addons), ElementsAre(AddonGroup{"Foo", {"Foo", "Foo_Options"}}));

  // A dependency wins over a prefix, whichever addon comes first.
  for (bool options_first : {false, true}) {
    // The lowercase "foo" still finds Foo. Both kinds of evidence apply to this pair, yet one
    // entry must remain on each side.
    std::vector<Spec> specs = {{"Foo", ""}, {"Foo_Options", "## Dependencies: foo\n"}};
    if (options_first) std::swap(specs[0], specs[1]);
    auto pair = make_addons(specs);
    build_addon_graph(pair);
    for (const Addon& addon : pair) {
      ASSERT_EQ(addon.related_modules.size(), 1u);
      EXPECT_EQ(addon.related_modules[0].evidence, RelationEvidence::dependency) << addon.id;
    }
  }
}

TEST(AddonGraph, DependencyOutsideFamilyDoesNotJoinGroups) {
  // "Missing" has no folder and "Bar" is the addon itself; both are skipped, which leaves Foo
  // alone.
  auto addons = make_addons({{"Bar", "## Dependencies: Foo, Missing, Bar\n"}, {"Foo", ""}});
  build_addon_graph(addons);
  EXPECT_THAT(relations_of(addons[0]), ElementsAre(Rel{"Foo", "dependency"}));
  EXPECT_THAT(relations_of(addons[1]), ElementsAre(Rel{"Bar", "dependency"}));
  // The two stay related, but neither name extends the other, so each forms its own group.
  EXPECT_THAT(build_addon_groups(addons),
              ElementsAre(AddonGroup{"Bar", {"Bar"}}, AddonGroup{"Foo", {"Foo"}}));
}

TEST(AddonGraph, OptionalDependencyAddsNothing) {
  auto addons = make_addons({{"Bar", "## OptionalDeps: Foo\n"}, {"Foo", ""}});
  build_addon_graph(addons);
  EXPECT_THAT(addons[0].related_modules, IsEmpty());
}

TEST(AddonGraph, EverySeparatorIsACut) {
  auto addons = make_addons({{"Foo", ""}, {"Foo-Bar", ""}, {"Foo-Bar_Baz", ""}, {"FooBar", ""}});
  build_addon_graph(addons);
  // The name is cut at both "-" and "_", giving two parents. FooBar has no separator and therefore
  // no cut.
  EXPECT_THAT(relations_of(addons[2]), ElementsAre(Rel{"Foo", "prefix"}, Rel{"Foo-Bar", "prefix"}));
  EXPECT_THAT(relations_of(addons[3]), IsEmpty());
  EXPECT_THAT(build_addon_groups(addons),
              ElementsAre(AddonGroup{"Foo", {"Foo", "Foo-Bar", "Foo-Bar_Baz"}}, AddonGroup{"FooBar", {"FooBar"}}));
}

TEST(AddonGraph, SiblingsWithoutParentStayApart) {
  // No addon is called "Mod", so cutting "Mod-Core" and "Mod-GUI" finds nothing to link them
  // through.
  auto addons = make_addons({{"Mod-Core", ""}, {"Mod-GUI", ""}, {"foo_extra", ""}, {"Foo", ""}});
  build_addon_graph(addons);
  EXPECT_THAT(relations_of(addons[0]), IsEmpty());
  EXPECT_THAT(relations_of(addons[2]), ElementsAre(Rel{"Foo", "prefix"}));
  // foo_extra starts the last group, but its id is "Foo": uppercase letters sort before lowercase
  // ones in byte order.
  EXPECT_THAT(build_addon_groups(addons),
              ElementsAre(AddonGroup{"Mod-Core", {"Mod-Core"}}, AddonGroup{"Mod-GUI", {"Mod-GUI"}},
                          AddonGroup{"Foo", {"Foo", "foo_extra"}}));
}

TEST(AddonGraph, SharedVariablesNeedTwoAddons) {
  // SharedDB is shared across the two kinds of saved variables. OnlyA appears twice in one addon
  // and counts once, and MyDB and mydb differ in case, so neither is shared.
  auto addons = make_addons({{"A", "## SavedVariables: SharedDB, OnlyA, OnlyA, MyDB\n"},
                             {"B", "## SavedVariablesPerCharacter: SharedDB mydb\n"},
                             {"C", ""}});
  build_addon_graph(addons);
  EXPECT_THAT(addons[0].shared_variables, ElementsAre("SharedDB"));
  EXPECT_THAT(addons[1].shared_variables, ElementsAre("SharedDB"));
  EXPECT_THAT(addons[2].shared_variables, IsEmpty());
}

TEST(AddonGraph, AddonWithoutActiveTocCanStillBeRelatedTo) {
  auto addons = make_addons({{"Lib", ""}, {"User", "## Dependencies: Lib\n"}});
  // This TOC is added without setting active_toc, so its lines are not read. Lib's relation comes
  // from User's dependency, which is recorded on both sides.
  addons[0].tocs.push_back(parse_toc_file("Lib_Other.toc", "## Dependencies: User\n## SavedVariables: X\n"));
  build_addon_graph(addons);
  EXPECT_THAT(relations_of(addons[0]), ElementsAre(Rel{"User", "dependency"}));
  EXPECT_THAT(addons[0].shared_variables, IsEmpty());
}

TEST(AddonGraph, EmptyInstallation) {
  std::vector<Addon> none;
  build_addon_graph(none);
  // With no addons there is no group either, not one empty group.
  EXPECT_THAT(build_addon_groups(none), IsEmpty());
}

TEST(IsFamilyMember, Table) {
  struct Case {
    const char* prefix;
    const char* name;
    bool member;
  };
  // "Foo_" is a member although nothing follows the separator. An equal or shorter name never is,
  // so the order of the arguments matters.
  const Case cases[] = {
      {"Foo", "Foo_Options", true}, {"foo", "FOO-x", true}, {"Foo", "FooBar", false},
      {"Foo", "Foo", false},        {"Foo", "Foo_", true},  {"Foo_Options", "Foo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_family_member(c.prefix, c.name), c.member) << c.prefix << " " << c.name;
}

}  // namespace
}  // namespace varnwick
