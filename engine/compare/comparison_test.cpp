/*
 * Pins down how two installation snapshots are compared: the union of their files, the addon
 * folders learnt from it, the status of each addon, and the addon versions read from scanned
 * addons or archived JSON. The file tests build both sides with side() and check the rows of
 * compare_files. The addon folder test goes on to hand the same snapshots and folder sets to
 * compare_addons, so compare_files must run first: it fills the sets and adds addons to the
 * snapshots. Expected maps and sets are written in key order, because ElementsAre matches position
 * by position.
 */
#include "engine/compare/comparison.h"

#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/comparison_names.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::kSourceOnly;
using testing::kDestinationOnly;
using testing::kIdentical;
using testing::kChanged;
using testing::kUnverified;

// 64 characters is the length of a 256-bit hash in hex. Two digests are equal exactly when their
// letters are.
std::string digest(char c) { return std::string(64, c); }

// A side holding these (path, hash) files.
InstallationSnapshot side(std::vector<std::pair<std::string, std::string>> files,
                          std::vector<std::pair<std::string, std::optional<std::string>>> addons = {}) {
  // The key comes from comparison_key while the value keeps the spelling as given, so a test can
  // tell the two apart. Two paths of one key on the same side would leave only the later one,
  // since the assignment overwrites.
  InstallationSnapshot out;
  for (auto& [path, hash] : files) out.files[comparison_key(path)] = SnapshotFile{path, hash};
  // An addon given without a version is still an entry of the map, which is not the same as an
  // addon that is not there.
  for (auto& [name, version] : addons) out.addons[comparison_key(name)] = AddonVersion{name, version};
  return out;
}

using Opt = std::optional<std::string>;

// Reordering the enumerators, or inserting one before kUnverified, would still compile but shift
// these numbers; here it fails. A new status keeps them only if it comes after the last.
TEST(ComparisonStatusTest, EnumeratorsKeepTheirNumbers) {
  EXPECT_EQ(static_cast<int>(kSourceOnly), 0);
  EXPECT_EQ(static_cast<int>(kDestinationOnly), 1);
  EXPECT_EQ(static_cast<int>(kIdentical), 2);
  EXPECT_EQ(static_cast<int>(kChanged), 3);
  EXPECT_EQ(static_cast<int>(kUnverified), 4);
}

// One comparison: the files of each side as (path, hash) pairs and the complete list of rows
// expected. A row reads source path, destination path, source hash, destination hash, status and a
// flag, which is false in the one case under Interface/AddOns and true in those under WTF.
struct FileCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> source;
  std::vector<std::pair<std::string, std::string>> destination;
  std::vector<FileComparison> want;
};
// gtest prints a case by its name where it shows the parameter.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileUnionTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileUnionTest, EachKeyOnceInKeyOrder) {
  const FileCase& c = GetParam();
  // Local copies built from the constant case: compare_files may add addons to the snapshots it is
  // given.
  InstallationSnapshot source = side(c.source);
  InstallationSnapshot destination = side(c.destination);
  AddonFolderSets folders;
  auto compared = compare_files(source, destination, CancelFlag{}, folders);
  // Stops the test before the dereference below when there is no value. The streamed text is
  // evaluated only on failure, so error() is not called on a result that holds a value.
  ASSERT_TRUE(compared) << compared.error().diagnostic();
  // Compares whole vectors, so a missing row, an extra row or a wrong order fails as well as a
  // wrong field.
  EXPECT_EQ(*compared, c.want);
}

// Two digests are enough: kA on both sides means equal content, kA against kB means different
// content.
const std::string kA = digest('a');
const std::string kB = digest('b');

// A key held by both sides gives one row, as in "changed", where kA meets kB. A key held by one
// side gives a row whose other path and hash are both nullopt. In "order_by_key_bytes" the sides
// share no key, so three and two files give five rows. The case names become part of the test
// names, so they must be unique in the suite and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileUnionTest,
    ::testing::Values(
        FileCase{"empty", {}, {}, {}},
        FileCase{"identical",
                 {{"WTF/Config.wtf", kA}},
                 {{"WTF/Config.wtf", kA}},
                 {{"WTF/Config.wtf", "WTF/Config.wtf", kA, kA, kIdentical, true}}},
        FileCase{"changed",
                 {{"Interface/AddOns/Foo/Foo.lua", kA}},
                 {{"Interface/AddOns/Foo/Foo.lua", kB}},
                 {{"Interface/AddOns/Foo/Foo.lua", "Interface/AddOns/Foo/Foo.lua", kA, kB, kChanged, false}}},
        FileCase{"one_side_each",
                 {{"WTF/a.txt", kA}},
                 {{"WTF/b.txt", kB}},
                 {{"WTF/a.txt", std::nullopt, kA, std::nullopt, kSourceOnly, true},
                  {std::nullopt, "WTF/b.txt", std::nullopt, kB, kDestinationOnly, true}}},
        // Account written in two cases is one file carrying both spellings.
        FileCase{"letter_case_only",
                 {{"WTF/Account/Hero/bindings-cache.wtf", kA}},
                 {{"WTF/ACCOUNT/HERO/bindings-cache.wtf", kA}},
                 {{"WTF/Account/Hero/bindings-cache.wtf", "WTF/ACCOUNT/HERO/bindings-cache.wtf", kA, kA, kIdentical,
                   true}}},
        // The game keeps "ß" apart from "ss": two files, each on one side.
        FileCase{"sharp_s",
                 {{"WTF/Straße.lua", kA}},
                 {{"WTF/STRASSE.lua", kB}},
                 {{std::nullopt, "WTF/STRASSE.lua", std::nullopt, kB, kDestinationOnly, true},
                  {"WTF/Straße.lua", std::nullopt, kA, std::nullopt, kSourceOnly, true}}},
        // ı and i both upper-case to I: one character folder to the game.
        FileCase{"dotless_i",
                 {{"WTF/Account/A/Silvermoon/Işık/AddOns.txt", kA}},
                 {{"WTF/Account/A/Silvermoon/IŞIK/AddOns.txt", kB}},
                 {{"WTF/Account/A/Silvermoon/Işık/AddOns.txt", "WTF/Account/A/Silvermoon/IŞIK/AddOns.txt", kA, kB,
                   kChanged, true}}},
        // Ordered by key, not by spelling: "a" sorts as "A", before "B"; "." before "/";
        // a key that is a prefix of another first; non-ASCII after ASCII.
        FileCase{"order_by_key_bytes",
                 {{"WTF/é.txt", kA}, {"WTF/B", kA}, {"WTF/a/x", kA}},
                 {{"WTF/a.txt", kA}, {"WTF/a", kA}},
                 {{std::nullopt, "WTF/a", std::nullopt, kA, kDestinationOnly, true},
                  {std::nullopt, "WTF/a.txt", std::nullopt, kA, kDestinationOnly, true},
                  {"WTF/a/x", std::nullopt, kA, std::nullopt, kSourceOnly, true},
                  {"WTF/B", std::nullopt, kA, std::nullopt, kSourceOnly, true},
                  {"WTF/é.txt", std::nullopt, kA, std::nullopt, kSourceOnly, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One path is enough to meet the check, because the flag is set before the call.
TEST(CompareFilesTest, CancelFlagIsReadBeforeEachPath) {
  InstallationSnapshot source = side({{"WTF/a", kA}});
  InstallationSnapshot destination = side({});
  CancelFlag cancel;
  cancel.cancel();
  AddonFolderSets folders;
  auto compared = compare_files(source, destination, cancel, folders);
  ASSERT_FALSE(compared);
  // Equality covers code, message key and context, so this also demands "export.cancelled" rather
  // than "scan.cancelled", and no context.
  EXPECT_EQ(compared.error(), AppError("CANCELLED", "export.cancelled"));

  // The flag is still set, but neither side holds a file, so success here shows that the check
  // belongs to the paths and not to the call.
  InstallationSnapshot nothing;
  EXPECT_TRUE(compare_files(nothing, destination, cancel, folders)) << "no path, no check";
}

// Only LISTED starts out as a known addon of the source, and the destination starts with none. The
// other entries expected below come from the paths of the files.
TEST(CompareFilesTest, AddonFoldersAreLearntFromThePrimaryPath) {
  InstallationSnapshot source = side(
      {
          {"Interface/AddOns/Listed/a.lua", kA},
          {"Interface/AddOns/Unlisted/a.lua", kA},
          {"Interface/AddOns/Both/x.lua", kA},
          {"Interface/AddOns/readme.txt", kA},  // directly in AddOns: no folder
      },
      {{"LISTED", "2.0"}});
  // "both" differs from the source's "Both" in letter case and in hash, so it tests the shared
  // key, the choice of spelling and the changed status at once.
  InstallationSnapshot destination = side({
      {"Interface/AddOns/both/x.lua", kB},
      {"Interface/AddOns/DestOnly/d.lua", kA},
      {"Interface/AddOns/Unlisted/a.lua", kA},
  });
  AddonFolderSets folders;
  ASSERT_TRUE(compare_files(source, destination, CancelFlag{}, folders));

  // Holds the folders with a source file: DESTONLY is absent, and readme.txt adds nothing.
  EXPECT_THAT(folders.source_addon_folders, ElementsAre("BOTH", "LISTED", "UNLISTED"));
  // BOTH differs by hash, kA against kB. DESTONLY and LISTED differ because their file is on one
  // side only. UNLISTED has the same file and hash on both sides, so it stays out.
  EXPECT_THAT(folders.differing_addon_folders, ElementsAre("BOTH", "DESTONLY", "LISTED"));
  // The listed addon keeps its own name and version; the others take the primary spelling,
  // which is the source's wherever the source holds the file.
  EXPECT_THAT(source.addons, ElementsAre(std::pair{std::string("BOTH"), AddonVersion{"Both", std::nullopt}},
                                         std::pair{std::string("LISTED"), AddonVersion{"LISTED", "2.0"}},
                                         std::pair{std::string("UNLISTED"), AddonVersion{"Unlisted", std::nullopt}}));
  // The destination's own path says "both", yet its addon is named "Both" after the source. LISTED
  // is not added, as the destination has no file in that folder.
  EXPECT_THAT(destination.addons,
              ElementsAre(std::pair{std::string("BOTH"), AddonVersion{"Both", std::nullopt}},
                          std::pair{std::string("DESTONLY"), AddonVersion{"DestOnly", std::nullopt}},
                          std::pair{std::string("UNLISTED"), AddonVersion{"Unlisted", std::nullopt}}));

  // Uses the addons and folder sets left by the call above; with the snapshots as first built,
  // only LISTED would be known.
  std::vector<AddonComparison> addons = compare_addons(source, destination, folders);
  EXPECT_THAT(addons, ElementsAre(AddonComparison{"Both", std::nullopt, std::nullopt, kChanged, false},
                                  AddonComparison{"DestOnly", std::nullopt, std::nullopt, kDestinationOnly, false},
                                  AddonComparison{"LISTED", "2.0", std::nullopt, kSourceOnly, false},
                                  AddonComparison{"Unlisted", std::nullopt, std::nullopt, kIdentical, false}));
}

// Input and answer of one compare_addon call. The two booleans say whether the key is put into the
// source folder set and the differing set; an empty want means that no row is returned.
struct AddonCase {
  const char* name;
  std::optional<AddonVersion> source;
  std::optional<AddonVersion> destination;
  bool in_source_folders;
  bool differing;
  std::optional<AddonComparison> want;
};
// gtest prints a case by its name where it shows the parameter.
void PrintTo(const AddonCase& c, std::ostream* os) { *os << c.name; }

class CompareAddonTest : public ::testing::TestWithParam<AddonCase> {};

TEST_P(CompareAddonTest, StatusNameAndVersions) {
  const AddonCase& c = GetParam();
  SnapshotAddons source, destination;
  AddonFolders source_folders, differing;
  const std::string key = "FOO";
  // An empty optional leaves the key out of the map altogether, while an AddonVersion with nullopt
  // is an addon that is present without a version.
  if (c.source) source[key] = *c.source;
  if (c.destination) destination[key] = *c.destination;
  source[std::string("OTHER")] = AddonVersion{"Other", "9"};  // never consulted for FOO
  if (c.in_source_folders) source_folders.insert(key);
  if (c.differing) differing.insert(key);
  EXPECT_EQ(compare_addon(key, source, destination, source_folders, differing), c.want);
}

// With the addon on both sides, a key outside the source folders gives kUnverified even though it
// is marked as differing; otherwise the differing set decides between kChanged and kIdentical. The
// source's name wins where there is one. The last flag is true only where both versions are
// present and unequal as exact text: "v1.0a" against "V1.0A" and "" against "1" count, nullopt
// against "1" does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareAddonTest,
    ::testing::Values(
        AddonCase{"neither", std::nullopt, std::nullopt, true, true, std::nullopt},
        AddonCase{"source_only", AddonVersion{"Foo", "1"}, std::nullopt, true, true,
                  AddonComparison{"Foo", "1", std::nullopt, kSourceOnly, false}},
        AddonCase{"destination_only", std::nullopt, AddonVersion{"foo", "1"}, false, true,
                  AddonComparison{"foo", std::nullopt, "1", kDestinationOnly, false}},
        AddonCase{"both_no_source_file", AddonVersion{"Foo", "1"}, AddonVersion{"FOO", "2"}, false, true,
                  AddonComparison{"Foo", "1", "2", kUnverified, true}},
        AddonCase{"both_a_file_differs", AddonVersion{"Foo", "1"}, AddonVersion{"foo", "1"}, true, true,
                  AddonComparison{"Foo", "1", "1", kChanged, false}},
        AddonCase{"both_all_files_identical", AddonVersion{"Foo", std::nullopt}, AddonVersion{"Foo", "1"}, true,
                  false, AddonComparison{"Foo", std::nullopt, "1", kIdentical, false}},
        AddonCase{"versions_differ_by_case_only", AddonVersion{"Foo", "v1.0a"}, AddonVersion{"Foo", "V1.0A"},
                  true, false, AddonComparison{"Foo", "v1.0a", "V1.0A", kIdentical, true}},
        AddonCase{"empty_versions_are_versions", AddonVersion{"Foo", ""}, AddonVersion{"Foo", "1"}, true, false,
                  AddonComparison{"Foo", "", "1", kIdentical, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TocMetadata toc_with(std::optional<std::string> version) {
  TocMetadata toc;
  toc.file = "x.toc";
  toc.version = std::move(version);
  return toc;
}

TEST(CollectAddonVersionsTest, ActiveTocVersionUnderTheIdsKeyLaterWins) {
  std::vector<Addon> addons(5);
  addons[0].id = "Plain";
  addons[0].tocs = {toc_with("1.0"), toc_with("2.0")};
  // An index into tocs counted from zero, so the second toc's "2.0" is expected.
  addons[0].active_toc = 1;
  // active_toc is left unset, so the "1.0" of its toc must not be taken.
  addons[1].id = "NoActive";
  addons[1].tocs = {toc_with("1.0")};
  addons[2].id = "NoVersion";
  addons[2].tocs = {toc_with(std::nullopt)};
  addons[2].active_toc = 0;
  // "Twice" and "TWICE" share the key TWICE, and the later entry replaces both name and version.
  addons[3].id = "Twice";
  addons[3].tocs = {toc_with("first")};
  addons[3].active_toc = 0;
  addons[4].id = "TWICE";
  addons[4].tocs = {toc_with("second")};
  addons[4].active_toc = 0;

  EXPECT_THAT(collect_addon_versions(addons),
              ElementsAre(std::pair{std::string("NOACTIVE"), AddonVersion{"NoActive", std::nullopt}},
                          std::pair{std::string("NOVERSION"), AddonVersion{"NoVersion", std::nullopt}},
                          std::pair{std::string("PLAIN"), AddonVersion{"Plain", "2.0"}},
                          std::pair{std::string("TWICE"), AddonVersion{"TWICE", "second"}}));
}

// One archived addon as JSON text; an empty want means that the entry is skipped as a whole.
struct ArchivedAddonCase {
  const char* name;
  const char* json;
  std::optional<AddonVersion> want;
};
// gtest prints a case by its name where it shows the parameter.
void PrintTo(const ArchivedAddonCase& c, std::ostream* os) { *os << c.name; }

class ReadAddonVersionTest : public ::testing::TestWithParam<ArchivedAddonCase> {};

TEST_P(ReadAddonVersionTest, ReadsOrSkips) {
  const ArchivedAddonCase& c = GetParam();
  // parse throws on malformed text, so each case has to be valid JSON even where its content is to
  // be refused.
  auto read = read_addon_version(nlohmann::json::parse(c.json));
  if (!c.want) {
    EXPECT_EQ(read, std::nullopt);
    // There is no expected value to dereference below.
    return;
  }
  ASSERT_TRUE(read);
  // The key is worked out from the expected name, so "sharp_s_key" checks agreement with
  // comparison_key and not a fixed spelling.
  EXPECT_EQ(read->first, comparison_key(c.want->name));
  EXPECT_EQ(read->second, *c.want);
}

// A bad activeToc, tocs or version costs only the version: index 1 with a single toc is past the
// end, and 0.0 is refused although it equals zero. A bad id or a value that is not an object drops
// the entry. CON and a trailing dot are names that Windows treats specially. In the raw string,
// "\\" is JSON's escape for a single backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAddonVersionTest,
    ::testing::Values(
        ArchivedAddonCase{"with_version", R"({"id":"Foo","activeToc":1,"tocs":[{"version":"1"},{"version":"2"}]})",
                          AddonVersion{"Foo", "2"}},
        ArchivedAddonCase{"sharp_s_key", R"({"id":"Straße"})", AddonVersion{"Straße", std::nullopt}},
        ArchivedAddonCase{"null_active", R"({"id":"Foo","activeToc":null,"tocs":[{"version":"1"}]})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"negative_active", R"({"id":"Foo","activeToc":-1,"tocs":[{"version":"1"}]})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"fraction_active", R"({"id":"Foo","activeToc":0.0,"tocs":[{"version":"1"}]})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"text_active", R"({"id":"Foo","activeToc":"0","tocs":[{"version":"1"}]})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"active_past_end", R"({"id":"Foo","activeToc":1,"tocs":[{"version":"1"}]})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"tocs_not_array", R"({"id":"Foo","activeToc":0,"tocs":{"version":"1"}})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"version_not_text", R"({"id":"Foo","activeToc":0,"tocs":[{"version":2}]})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"toc_not_object", R"({"id":"Foo","activeToc":0,"tocs":["1"]})",
                          AddonVersion{"Foo", std::nullopt}},
        ArchivedAddonCase{"id_missing", R"({"tocs":[]})", std::nullopt},
        ArchivedAddonCase{"id_not_text", R"({"id":7})", std::nullopt},
        ArchivedAddonCase{"id_with_slash", R"({"id":"Foo/Bar"})", std::nullopt},
        ArchivedAddonCase{"id_empty", R"({"id":""})", std::nullopt},
        ArchivedAddonCase{"id_dot_dot", R"({"id":".."})", std::nullopt},
        ArchivedAddonCase{"id_backslash", R"({"id":"Foo\\Bar"})", std::nullopt},
        ArchivedAddonCase{"id_device_name", R"({"id":"CON"})", std::nullopt},
        ArchivedAddonCase{"id_trailing_dot", R"({"id":"Foo."})", std::nullopt},
        ArchivedAddonCase{"not_an_object", R"(["Foo"])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An unusable shape gives an empty map, not an error.
TEST(ArchivedAddonVersionsTest, OnlyAnAddonsArrayCounts) {
  EXPECT_THAT(archived_addon_versions(nlohmann::json::parse(R"([])")), IsEmpty());
  EXPECT_THAT(archived_addon_versions(nlohmann::json::parse(R"({"gameVersion":null})")), IsEmpty());
  EXPECT_THAT(archived_addon_versions(nlohmann::json::parse(R"({"addons":{"id":"Foo"}})")), IsEmpty());
  // "b/x" is refused for its id and 7 for not being an object, without ending the read. "Foo" and
  // "FOO" share a key, so the later one wins, and its missing version replaces "1".
  EXPECT_THAT(
      archived_addon_versions(nlohmann::json::parse(
          R"({"addons":[{"id":"b/x"},{"id":"Foo","activeToc":0,"tocs":[{"version":"1"}]},7,{"id":"FOO"}]})")),
      ElementsAre(std::pair{std::string("FOO"), AddonVersion{"FOO", std::nullopt}}));
}

}  // namespace
}  // namespace varnwick
