/*
 * Tests the import analysis at two levels. The decision rule, the totals and the mapping lookup
 * are called directly with plain values, while analyze_import runs through a fixture that builds
 * real archives and a fake installation in a temporary folder. Most fixture tests write an
 * archive, put files or folders at the targets, set the options and then compare the summary or
 * the exact error. Tables of cases share one archive, or build a new one for each row where the
 * entries differ. Several expectations depend on order, since the analysis answers with the first
 * refusal it meets.
 */
#include "engine/importing/import_analysis.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/blake3_hash.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

using testing::ArchiveFile;
using testing::FakeInstallation;
using testing::FakeSystemProbe;
using testing::TempDirTest;

// These three share one code and differ in the message key, so comparing the code alone would not
// tell a bad mapping from a bad selection or a collision.
const AppError kMappingInvalid("IMPORT_FAILED", "import.mappingInvalid");
const AppError kSelectionInvalid("IMPORT_FAILED", "import.selectionInvalid");
const AppError kCollision("IMPORT_FAILED", "import.mappingCollision");
using testing::kUnsafe;
using testing::kInvalidArchive;

constexpr auto kNew = ImportFileStatus::new_file;
constexpr auto kSame = ImportFileStatus::same;
constexpr auto kConflict = ImportFileStatus::conflict;
constexpr auto kKeep = ChoiceAction::keep;
constexpr auto kReplace = ChoiceAction::replace;
constexpr auto kSkip = ChoiceAction::skip;

// Calls the rule without any files. Comparing rows that differ only in `left_out` shows that it
// can turn a write off but does not alter the action.
TEST(DecideImportFileTest, EveryRowOfTheDecisionTable) {
  struct Case {
    ImportFileStatus status;
    std::optional<ChoiceAction> choice;
    bool left_out;  // selective mode and the path not ticked
    ChoiceAction action;
    bool write;
  };
  const Case cases[] = {
      {kNew, std::nullopt, false, kReplace, true},
      {kNew, kReplace, false, kReplace, true},
      {kNew, std::nullopt, true, kReplace, false},
      {kNew, kReplace, true, kReplace, false},
      {kNew, kKeep, false, kKeep, false},
      {kNew, kSkip, true, kSkip, false},
      {kSame, std::nullopt, false, kKeep, false},
      {kSame, kReplace, false, kReplace, false},
      {kSame, kSkip, true, kSkip, false},
      {kConflict, std::nullopt, false, kKeep, false},
      {kConflict, kSkip, false, kSkip, false},
      {kConflict, kKeep, true, kKeep, false},
      {kConflict, kReplace, false, kReplace, true},
      {kConflict, kReplace, true, kReplace, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows run through the same two expectations.
    SCOPED_TRACE(::testing::Message() << import_file_status_text(c.status) << " choice "
                                      << (c.choice ? choice_action_text(*c.choice) : "none") << " left out "
                                      << c.left_out);
    auto [action, write] = decide_import_file(c.status, c.choice, c.left_out);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(write, c.write);
  }
}

// Walks the backup total up to its limit, then one byte past it.
TEST(ImportTotalsTest, BackupBytesMayReachSixtyFourGibibytesAndNoMore) {
  ImportTotals totals;
  // Leaves exactly one byte of backup room. The first argument is the size written and does not
  // count towards this limit.
  ASSERT_TRUE(totals.add_written(10, kMaxImportBackupBytes - 1));
  ASSERT_TRUE(totals.add_written(20, std::nullopt));
  ASSERT_TRUE(totals.add_written(30, 1));  // exactly 64 GiB
  EXPECT_EQ(totals.backup_bytes, kMaxImportBackupBytes);
  // No room is left now, so even a one-byte backup is refused.
  auto refused = totals.add_written(40, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInvalidArchive);
  // A written file that replaces nothing still passes, and the refused one left no trace.
  ASSERT_TRUE(totals.add_written(50, std::nullopt));
  // The accepted sizes are 10, 20, 30 and 50, which make 110 bytes in four files; only the first
  // and third replaced something.
  EXPECT_EQ(totals.write_count, 4u);
  EXPECT_EQ(totals.backup_count, 2u);
  EXPECT_EQ(totals.total_bytes, 110u);
}

// Fills the counter to its largest value in two steps (the maximum less 5, then 5), so the next
// single byte would wrap. The refused call must leave the maximum in place.
TEST(ImportTotalsTest, WrittenBytesNeverWrap) {
  ImportTotals totals;
  ASSERT_TRUE(totals.add_written(UINT64_MAX - 5, std::nullopt));
  ASSERT_TRUE(totals.add_written(5, std::nullopt));
  auto refused = totals.add_written(1, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInvalidArchive);
  EXPECT_EQ(totals.total_bytes, UINT64_MAX);
}

// The table is handed over directly, so it may hold a source that names a file, which
// accept_mappings would refuse. That row shows the search starting at the parent folder, not at
// the path itself.
TEST(FindMappingForTest, TheLongestFolderWinsAndThePathItselfNever) {
  const std::map<std::string, std::string> table = {
      {"WTF/Account/A", "WTF/Account/B"},
      {"WTF/Account/A/Realm/Char", "WTF/Account/B/Realm/Other"},
      {"WTF/Account/C/x.lua", "WTF/Account/D/x.lua"},
  };
  struct Case {
    std::string path;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"WTF/Account/A/Realm/Char/SavedVariables/x.lua", "WTF/Account/A/Realm/Char"},
      {"WTF/Account/A/Realm/Other/x.lua", "WTF/Account/A"},
      {"WTF/Account/A/x.lua", "WTF/Account/A"},
      {"WTF/Account/AB/x.lua", std::nullopt},  // a name that only begins like a source
      {"WTF/Account/a/x.lua", std::nullopt},   // letter case counts
      {"WTF/Account/C/x.lua", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = find_mapping_for(table, c.path);
    // Stops the test on a mismatch, so the source below is read only when the row has one.
    ASSERT_EQ(found.has_value(), c.source.has_value());
    if (found) {
      EXPECT_EQ(found->first, *c.source);
      // Checks that source and destination come from the same table row.
      EXPECT_EQ(found->second, table.at(*c.source));
    }
  }
}

// Supplies a fake installation that is already on the configured list, a cancel flag that is not
// set and a fake process probe. Tests change only the part they are about.
class AnalyzeImportTest : public TempDirTest {
 protected:
  // `dir` belongs to the base class and so exists before `game` is built from it. The list is
  // filled in the body because it is declared after `game`.
  AnalyzeImportTest() : game(dir / "game") { configured.push_back(game.root()); }

  // Writes an archive of `files` and answers its path.
  std::string archive(const std::vector<ArchiveFile>& files, ExportMode mode = ExportMode::full,
                      const std::string& name = "in.varnwick") {
    // The same name is written to the same path, so a later call replaces the earlier archive. A
    // test that needs two at once has to pass another name.
    std::string path = dir / name;
    testing::write_file(path, testing::archive_of(files, mode).bytes());
    return path;
  }

  Result<ImportAnalysis> analyze(const std::string& archive_path, Options options = {},
                                 const VerifyProgress& progress = {}) {
    // `configured` is taken as a span over the fixture's vector, not as a copy, so it must stay
    // unchanged while the analysis runs. The destination is fixed to `game`; tests with another
    // installation build the request themselves.
    ImportAnalysisRequest request{archive_path, game.root(), std::move(options), configured};
    return analyze_import(request, cancel, progress, probe);
  }

  // The destinations the analysis gave, in manifest order.
  static std::vector<std::string> destinations(const ImportAnalysis& analysis) {
    std::vector<std::string> out;
    for (const ImportFile& file : analysis.summary.files) out.push_back(file.destination);
    return out;
  }

  FakeInstallation game;
  std::vector<std::string> configured;
  CancelFlag cancel;
  FakeSystemProbe probe;
};

// One archive covers the three statuses, with and without a choice, so the counts at the end can
// be checked against a mixed list.
TEST_F(AnalyzeImportTest, ClassifiesDecidesAndCountsEveryEntry) {
  // The first file has the bytes of its archive entry and will be `same`; the second differs and
  // will be a conflict. The other three targets are absent.
  game.file("WTF/Config.wtf", "SET same 1\n").file("WTF/Account/ACC/SavedVariables/Old.lua", "old bytes");
  const std::string path = archive({
      {"WTF/Config.wtf", "SET same 1\n"},
      {"WTF/Account/ACC/SavedVariables/Old.lua", "new bytes, longer"},
      {"WTF/Account/ACC/SavedVariables/Kept.lua", "kept"},
      {"WTF/Account/ACC/SavedVariables/Fresh.lua", "fresh"},
      {"Interface/AddOns/Foo/Foo.toc", "## Title: Foo\n"},
  });
  Options options;
  // Without its choice the conflict would be kept, and without its choice the new file would be
  // written. The remaining entries run on the defaults.
  options.choices = {{"WTF/Account/ACC/SavedVariables/Old.lua", kReplace},
                     {"WTF/Account/ACC/SavedVariables/Kept.lua", kSkip}};
  auto analysis = analyze(path, options);
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();

  const auto& files = analysis->summary.files;
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].status, kSame);
  EXPECT_EQ(files[0].action, kKeep);
  EXPECT_FALSE(files[0].write);
  EXPECT_EQ(files[0].current_hash, blake3_hex("SET same 1\n"));
  EXPECT_EQ(files[1].status, kConflict);
  EXPECT_EQ(files[1].action, kReplace);
  EXPECT_TRUE(files[1].write);
  EXPECT_EQ(files[1].current_hash, blake3_hex("old bytes"));
  // "old bytes" is 9 bytes long: the size is that of the file on disk, not of the archive entry.
  EXPECT_EQ(files[1].current_size, 9u);
  EXPECT_EQ(files[1].source_hash, blake3_hex("new bytes, longer"));
  EXPECT_EQ(files[2].status, kNew);
  EXPECT_EQ(files[2].action, kSkip);
  EXPECT_FALSE(files[2].write);
  // A file that is absent has neither hash nor size, which a reader of the plan can tell apart
  // from an empty file.
  EXPECT_EQ(files[2].current_hash, std::nullopt);
  EXPECT_EQ(files[2].current_size, std::nullopt);
  EXPECT_TRUE(files[3].write);
  EXPECT_TRUE(files[4].write);

  // Old.lua (replaces a file), Fresh.lua and Foo.toc.
  EXPECT_EQ(analysis->summary.write_count, 3u);
  EXPECT_EQ(analysis->summary.backup_count, 1u);
  // 17 + 5 + 14 = 36 bytes. The unchanged file and the skipped one add nothing.
  EXPECT_EQ(analysis->summary.total_bytes, std::string("new bytes, longer").size() + 5 + 14);
  EXPECT_FALSE(analysis->summary.relocated);
  EXPECT_EQ(analysis->summary.source_label, "_retail_");
  EXPECT_EQ(analysis->summary.source_variant, "retail");
  EXPECT_EQ(analysis->summary.process_status, ProcessStatus::not_running);
  EXPECT_EQ(analysis->root, std::filesystem::canonical(game.root()).string());
  // Reads the header again on its own, so the hash and manifest kept by the analysis are compared
  // with the archive on disk.
  auto header = read_archive_header(path);
  ASSERT_TRUE(header);
  EXPECT_EQ(analysis->archive_hash, header->manifest_hash);
  EXPECT_EQ(analysis->manifest, header->manifest);
  // The probe is asked exactly once, and with the canonical root, not with the path as the request
  // spelled it.
  EXPECT_EQ(probe.asked_roots(), std::vector<std::string>{analysis->root});
}

// Runs the same archive and the same choice under each mode. The conflict has an explicit replace,
// so all three entries would be written if the mode did not hold them back.
TEST_F(AnalyzeImportTest, ModesChangeOnlyWhatIsWritten) {
  game.file("WTF/Config.wtf", "old");
  const std::string path = archive({{"WTF/Config.wtf", "new"}, {"WTF/Macros.txt", "m"}, {"WTF/Extra.txt", "e"}});
  Options restore;
  restore.choices = {{"WTF/Config.wtf", kReplace}};
  restore.selected = {"WTF/Macros.txt"};  // ignored outside selective mode
  Options compare = restore;
  compare.mode = ImportMode::compare;
  Options selective = restore;
  selective.mode = ImportMode::selective;
  // An empty selection in selective mode means that nothing is written; it is not read as
  // "everything".
  Options nothing_ticked = restore;
  nothing_ticked.mode = ImportMode::selective;
  nothing_ticked.selected.clear();

  // Uses EXPECT because the lambda returns a value, and a fatal ASSERT only works in a function
  // returning void. It therefore has to leave by itself when there is no analysis.
  auto writes = [&](const Options& options) {
    auto analysis = analyze(path, options);
    EXPECT_TRUE(analysis) << analysis.error().diagnostic();
    std::vector<bool> out;
    if (!analysis) return out;
    for (const ImportFile& file : analysis->summary.files) {
      out.push_back(file.write);
      EXPECT_EQ(file.action, kReplace) << file.source;  // also where nothing is written
    }
    EXPECT_EQ(analysis->summary.write_count, static_cast<std::uint64_t>(std::count(out.begin(), out.end(), true)));
    return out;
  };
  EXPECT_EQ(writes(restore), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(writes(compare), (std::vector<bool>{true, true, true}));
  // Only the ticked entry, second in the archive, is left to write. The conflict stays out
  // although its choice says replace.
  EXPECT_EQ(writes(selective), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(writes(nothing_ticked), (std::vector<bool>{false, false, false}));
}

// Runs four sets of mappings over one archive and compares the full list of destinations, so an
// entry moved by mistake shows up as well as one that stayed behind.
TEST_F(AnalyzeImportTest, MappingsRelocateProfiles) {
  const std::vector<ArchiveFile> files = {
      {"WTF/Account/A/SavedVariables/x.lua", "1"},
      {"WTF/Account/A/Realm/Char/SavedVariables/y.lua", "2"},
      {"WTF/Account/A/Realm/Alt/z.txt", "3"},
      {"WTF/Config.wtf", "4"},
  };
  // One archive serves all rows, as the mappings are part of the options and do not touch it.
  const std::string path = archive(files);
  struct Case {
    std::string name;
    std::vector<Mapping> mappings;
    std::vector<std::string> destinations;
  };
  const Case cases[] = {
      {"account renamed",
       {{"WTF/Account/A", "WTF/Account/B"}},
       {"WTF/Account/B/SavedVariables/x.lua", "WTF/Account/B/Realm/Char/SavedVariables/y.lua",
        "WTF/Account/B/Realm/Alt/z.txt", "WTF/Config.wtf"}},
      {"the longer source wins",
       {{"WTF/Account/A", "WTF/Account/B"}, {"WTF/Account/A/Realm/Char", "WTF/Account/C/Other/Hero"}},
       {"WTF/Account/B/SavedVariables/x.lua", "WTF/Account/C/Other/Hero/SavedVariables/y.lua",
        "WTF/Account/B/Realm/Alt/z.txt", "WTF/Config.wtf"}},
      {"realm renamed",
       {{"WTF/Account/A/Realm", "WTF/Account/A/Elsewhere"}},
       {"WTF/Account/A/SavedVariables/x.lua", "WTF/Account/A/Elsewhere/Char/SavedVariables/y.lua",
        "WTF/Account/A/Elsewhere/Alt/z.txt", "WTF/Config.wtf"}},
      {"onto itself",
       {{"WTF/Account/A", "WTF/Account/A"}},
       {"WTF/Account/A/SavedVariables/x.lua", "WTF/Account/A/Realm/Char/SavedVariables/y.lua",
        "WTF/Account/A/Realm/Alt/z.txt", "WTF/Config.wtf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.mappings = c.mappings;
    // A choice names the archive path, whatever the file's destination.
    options.choices = {{"WTF/Account/A/SavedVariables/x.lua", kSkip}};
    auto analysis = analyze(path, options);
    ASSERT_TRUE(analysis) << analysis.error().diagnostic();
    // "WTF/Config.wtf" lies under no mapped folder and must keep its path in each row.
    EXPECT_EQ(destinations(*analysis), c.destinations);
    // Holds for the "onto itself" row too: the flag tells that mappings were given, not that a
    // path changed.
    EXPECT_TRUE(analysis->summary.relocated);
    EXPECT_EQ(analysis->summary.files[0].action, kSkip);
    EXPECT_EQ(analysis->summary.files[0].source, files[0].path);
    // The lists name the archive's accounts and profiles, not the relocated ones.
    EXPECT_EQ(analysis->summary.accounts, std::vector<std::string>{"A"});
    // Only the entries under "Realm" name a profile; the one directly below the account's
    // SavedVariables does not. "Alt" comes before "Char" because the list is sorted, although the
    // archive has them the other way round.
    EXPECT_EQ(analysis->summary.profiles,
              (std::vector<std::string>{"WTF/Account/A/Realm/Alt", "WTF/Account/A/Realm/Char"}));
  }
}

// The file exists only under account B. Had the lookup used the archive path under A, the target
// would be absent and the status `new_file`.
TEST_F(AnalyzeImportTest, RelocatedFileIsComparedWithTheFileAtItsNewPlace) {
  game.file("WTF/Account/B/SavedVariables/x.lua", "there");
  const std::string path = archive({{"WTF/Account/A/SavedVariables/x.lua", "there"}});
  Options options;
  options.mappings = {{"WTF/Account/A", "WTF/Account/B"}};
  auto analysis = analyze(path, options);
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();
  EXPECT_EQ(analysis->summary.files[0].status, kSame);
}

// Each row breaks one rule for mappings. The archive has entries below both account A and the
// addon folder, so a row is not refused merely because its source is empty, unless its name says
// so or its source is a file or a SavedVariables folder.
TEST_F(AnalyzeImportTest, MappingsThatCannotBeUsedAreRefused) {
  const std::string path = archive({{"WTF/Account/A/Realm/Char/x.lua", "1"}, {"Interface/AddOns/Foo/Foo.toc", "t"}});
  struct Case {
    std::string name;
    std::vector<Mapping> mappings;
    AppError error;
  };
  // The "too short" and "an addon folder" rows have equal depths and entries below the source, so
  // it is the path check that refuses them. The last two rows fail as paths altogether and
  // therefore carry the invalid-archive error.
  const Case cases[] = {
      {"depths differ", {{"WTF/Account/A", "WTF/Account/B/Realm"}}, kMappingInvalid},
      {"nothing below the source", {{"WTF/Account/Z", "WTF/Account/B"}}, kMappingInvalid},
      {"source mapped twice", {{"WTF/Account/A", "WTF/Account/B"}, {"WTF/Account/A", "WTF/Account/C"}}, kMappingInvalid},
      {"too short", {{"WTF/Account", "WTF/Account"}}, kMappingInvalid},
      {"too long", {{"WTF/Account/A/Realm/Char/x.lua", "WTF/Account/B/Realm/Char/x.lua"}}, kMappingInvalid},
      {"saved variables in the source", {{"WTF/Account/A/savedvariables", "WTF/Account/B/Realm"}}, kMappingInvalid},
      {"saved variables in the destination", {{"WTF/Account/A/Realm", "WTF/Account/A/SAVEDVARIABLES"}},
       kMappingInvalid},
      {"an addon folder", {{"Interface/AddOns/Foo", "Interface/AddOns/Bar"}}, kMappingInvalid},
      {"a parent step", {{"WTF/Account/A", "WTF/Account/.."}}, kInvalidArchive},
      {"the wrong separator", {{"WTF/Account/A", "WTF\\Account\\B"}}, kInvalidArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.mappings = c.mappings;
    auto analysis = analyze(path, options);
    ASSERT_FALSE(analysis);
    EXPECT_EQ(analysis.error(), c.error);
  }
}

// Covers the collisions that mappings can cause. None of the targets exists in the installation,
// so the refusal comes from comparing the entries with each other.
TEST_F(AnalyzeImportTest, TwoEntriesNeverReachOneFile) {
  struct Case {
    std::string name;
    std::vector<ArchiveFile> files;
    std::vector<Mapping> mappings;
  };
  // In the last row the two destinations differ: "WTF/Account/B/Realm/Char" is a file and also the
  // folder of the relocated "x.lua". That clash is found by the pass after the entry loop, the
  // other rows within the loop.
  const Case cases[] = {
      {"renamed onto an archived account",
       {{"WTF/Account/A/x.lua", "1"}, {"WTF/Account/B/x.lua", "2"}},
       {{"WTF/Account/A", "WTF/Account/B"}}},
      {"renamed onto an archived account in another letter case",
       {{"WTF/Account/A/x.lua", "1"}, {"WTF/Account/B/x.lua", "2"}},
       {{"WTF/Account/A", "WTF/Account/b"}}},
      {"two accounts renamed onto one",
       {{"WTF/Account/A/x.lua", "1"}, {"WTF/Account/C/x.lua", "2"}},
       {{"WTF/Account/A", "WTF/Account/B"}, {"WTF/Account/C", "WTF/Account/B"}}},
      // "ß" is no "ss" to the game, but the journal holds no two records equal once fully
      // upper-cased, so the second one is refused here rather than by the journal's check.
      {"names equal once fully upper-cased",
       {{"WTF/Account/A/Wei\xC3\x9F.lua", "1"}, {"WTF/Account/B/Weiss.lua", "2"}},
       {{"WTF/Account/B", "WTF/Account/A"}}},
      {"a file where a relocated entry needs a folder",
       {{"WTF/Account/B/Realm/Char", "file"}, {"WTF/Account/A/Realm/Char/x.lua", "2"}},
       {{"WTF/Account/A", "WTF/Account/B"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each row, since here the entries themselves vary.
    const std::string path = archive(c.files);
    Options options;
    options.mappings = c.mappings;
    auto analysis = analyze(path, options);
    ASSERT_FALSE(analysis);
    EXPECT_EQ(analysis.error(), kCollision);
  }
}

// "Straße" and "STRASSE" are two folders to the game and one to the journal's stored rule (full
// upper case): one transaction cannot make both, so the archive is refused, naming both. Where
// one of them stands already with the folder below it, only the other is made and the archive
// passes.
TEST_F(AnalyzeImportTest, MissingFoldersOneOnceFullyUpperCasedAreRefusedByName) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "e" is one:
  // "\x9Fe" would be read as a single escape.
  const std::string strasse = "WTF/Account/A/Kazzak/Stra\xC3\x9F" "e";
  const std::string upper = "WTF/Account/A/Kazzak/STRASSE";
  const std::string path = archive({{strasse + "/SavedVariables/x.lua", "1"}, {upper + "/SavedVariables/y.lua", "2"}});
  auto refused = analyze(path);
  ASSERT_FALSE(refused);
  // The journal lists folders sorted: "STRASSE" before "Straße".
  EXPECT_EQ(refused.error(), kCollision.with_context(upper + "\n" + strasse));

  // Now "Straße" and the folder below it stand on disk, which leaves "STRASSE" as the only one of
  // the pair still missing. The same archive is then analysed again.
  game.folder(strasse + "/SavedVariables");
  auto accepted = analyze(path);
  ASSERT_TRUE(accepted) << accepted.error().diagnostic();
  // The destinations keep their own spelling; neither folder is folded into the other.
  EXPECT_EQ(destinations(*accepted),
            (std::vector<std::string>{strasse + "/SavedVariables/x.lua", upper + "/SavedVariables/y.lua"}));
}

// The Kelvin sign is a capital of its own: the game upper-cases "k" to "K", never to it, so the
// two entries are two new files.
TEST_F(AnalyzeImportTest, NamesTheGameKeepsApartAreTwoFiles) {
  // The second name is U+212A in UTF-8. Unicode lower-cases it to a plain "k", so comparing
  // lower-cased names would wrongly make one file of these two.
  const std::string path =
      archive({{"WTF/Account/A/k.lua", "1"}, {"WTF/Account/B/\xE2\x84\xAA.lua", "2"}});
  Options options;
  // Brings both files into one folder, where only their names can keep them apart.
  options.mappings = {{"WTF/Account/B", "WTF/Account/A"}};
  auto analysis = analyze(path, options);
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();
  ASSERT_EQ(analysis->summary.files.size(), 2u);
  EXPECT_EQ(analysis->summary.files[0].status, kNew);
  EXPECT_EQ(analysis->summary.files[1].status, kNew);
  EXPECT_EQ(analysis->summary.files[1].destination, "WTF/Account/A/\xE2\x84\xAA.lua");
}

// The folders on disk are "account/acc" and the archive says "Account/ACC". The status `same`
// proves that the file was found, because a missed target would count as new.
TEST_F(AnalyzeImportTest, TargetsAreFoundInTheLetterCaseOnDisk) {
  game.file("WTF/account/acc/SavedVariables/x.lua", "old");
  const std::string path = archive({{"WTF/Account/ACC/SavedVariables/x.lua", "old"}});
  auto analysis = analyze(path);
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();
  EXPECT_EQ(analysis->summary.files[0].status, kSame);
  // The destination keeps the archive's spelling; only the lookup folds.
  EXPECT_EQ(analysis->summary.files[0].destination, "WTF/Account/ACC/SavedVariables/x.lua");
}

// The three rows stand for the places where a target can go wrong: at the file itself, at a parent
// that is a file, and at a parent that is a link.
TEST_F(AnalyzeImportTest, TargetsThatAreNoPlainFileAreRefusedWithTheirPath) {
  struct Case {
    std::string name;
    // Sets up the obstacle in the row's own installation, which exists only once the loop reaches
    // that row.
    std::function<void(FakeInstallation&)> prepare;
    std::string entry;
  };
  const Case cases[] = {
      {"a folder at the target", [](FakeInstallation& g) { g.folder("WTF/Config.wtf"); }, "WTF/Config.wtf"},
      {"a file where a folder is needed", [](FakeInstallation& g) { g.file("WTF/Account/A", "x"); },
       "WTF/Account/A/x.lua"},
      {"a link on the way", [this](FakeInstallation& g) { g.link("WTF/Account", dir / "elsewhere"); },
       "WTF/Account/A/x.lua"},
  };
  // The folder behind the link has to exist. Otherwise the refusal could be due to a broken link
  // and would not show that links themselves are turned down.
  testing::make_dirs(dir / "elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index makes the folder name unique, so one row's obstacle cannot affect the next.
    FakeInstallation fresh(dir / ("game-" + std::to_string(&c - cases)));
    c.prepare(fresh);
    // The new installation must be on the list, or the analysis would stop at that check before it
    // looked at any target.
    configured = {fresh.root()};
    const std::string path = archive({{c.entry, "content"}});
    ImportAnalysisRequest request{path, fresh.root(), {}, configured};
    auto analysis = analyze_import(request, cancel, {}, probe);
    ASSERT_FALSE(analysis);
    // The context is the path of the entry, not the folder or link that was in its way.
    EXPECT_EQ(analysis.error(), kUnsafe.with_context(c.entry));
  }
}

// An archive of hundreds of entries is looked up on several threads: the answer is still the
// one of the first entry in manifest order that cannot be used, whatever comes after it.
TEST_F(AnalyzeImportTest, ManyEntriesAnswerAsInManifestOrder) {
  std::vector<ArchiveFile> files;
  for (int i = 0; i < 300; ++i) {
    // Starting from 1000 gives the numbers a fixed width, so the byte order of the names matches
    // their numeric order up to 1299.
    files.push_back({"Interface/AddOns/Many/F" + std::to_string(1000 + i) + ".lua", "new " + std::to_string(i)});
  }
  for (int i = 0; i < 300; i += 7) {
    // Every seventh entry has a target. Even numbers get the archive's own bytes and odd ones
    // "old": 14 ends up the same, 7 in conflict.
    game.file("Interface/AddOns/Many/F" + std::to_string(1000 + i) + ".lua", i % 2 ? "old" : "new " + std::to_string(i));
  }
  auto analysis = analyze(archive(files));
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();
  ASSERT_EQ(analysis->summary.files.size(), files.size());
  for (int i = 0; i < 300; ++i) {
    const ImportFile& file = analysis->summary.files[static_cast<std::size_t>(i)];
    EXPECT_EQ(file.destination, files[static_cast<std::size_t>(i)].path);
    // The same rule read backwards: no multiple of 7 is new, an odd multiple is a conflict and an
    // even one is the same.
    const ImportFileStatus expected = i % 7 ? kNew : i % 2 ? kConflict : kSame;
    EXPECT_EQ(file.status, expected) << i;
  }

  // Targets that are no plain file, and two entries mapped onto one file: the first of them in
  // manifest order is the answer.
  testing::make_dirs(dir / "elsewhere");
  struct Case {
    std::string name;
    std::vector<int> folders;   // entries whose target is a folder
    std::optional<int> collide;  // after this entry, two entries that a mapping puts on one file
    std::string answer;
  };
  // Each row has two possible refusals, except the first with its single late one. Swapping which
  // comes earlier, a folder or a collision, shows that position decides and not the kind of fault.
  const Case cases[] = {
      {"one folder late", {250}, std::nullopt, files[250].path},
      {"two folders", {90, 260}, std::nullopt, files[90].path},
      {"a collision before the folders", {120, 200}, 40, ""},
      {"a folder before the collision", {30, 200}, 150, files[30].path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstallation fresh(dir / ("many-" + std::to_string(&c - cases)));
    for (int i : c.folders) fresh.folder(files[static_cast<std::size_t>(i)].path);
    std::vector<ArchiveFile> entries = files;
    Options options;
    if (c.collide) {
      const std::vector<ArchiveFile> pair = {{"WTF/Account/A/x.lua", "1"}, {"WTF/Account/B/x.lua", "2"}};
      // For 40 the pair lands at 41 and 42, and the collision is noticed at the second of them.
      // Entries behind it move up by two, which leaves their order as it was.
      entries.insert(entries.begin() + *c.collide + 1, pair.begin(), pair.end());
      // Sends the first of the pair to "WTF/Account/B/x.lua", the path the second one already has.
      options.mappings = {{"WTF/Account/A", "WTF/Account/B"}};
    }
    configured = {fresh.root()};
    ImportAnalysisRequest request{archive(entries, ExportMode::full, "many.varnwick"), fresh.root(), options,
                                  configured};
    auto refused = analyze_import(request, cancel, {}, probe);
    ASSERT_FALSE(refused);
    // An empty answer stands for the collision, which has no path in its context; the other rows
    // expect the path of the earliest folder.
    EXPECT_EQ(refused.error(), c.answer.empty() ? kCollision : kUnsafe.with_context(c.answer));
  }
}

// Covers an unknown path, a repeated one and one in the wrong letter case. The mode stays at its
// default, so the last two rows show that the selection is checked even when it is not used.
TEST_F(AnalyzeImportTest, ChoicesAndSelectionsMustNameEntriesOnce) {
  const std::string path = archive({{"WTF/Config.wtf", "1"}, {"WTF/Macros.txt", "2"}});
  std::vector<Options> cases(5);
  cases[0].choices = {{"WTF/Missing.txt", kKeep}};
  // The two choices contradict each other; neither the first nor the last is taken, the request is
  // refused.
  cases[1].choices = {{"WTF/Config.wtf", kKeep}, {"WTF/Config.wtf", kReplace}};
  cases[2].choices = {{"WTF/config.wtf", kKeep}};  // letter case counts
  cases[3].selected = {"WTF/Config.wtf", "WTF/Config.wtf"};
  cases[4].selected = {"WTF/Missing.txt"};
  for (const Options& options : cases) {
    auto analysis = analyze(path, options);
    ASSERT_FALSE(analysis);
    EXPECT_EQ(analysis.error(), kSelectionInvalid);
  }
}

// Each row fails at a different check. Where a row would break more than one, the expected error
// tells which check comes first.
TEST_F(AnalyzeImportTest, RequestsThatCannotBeAnalysedAreRefusedInOrder) {
  const std::string good = archive({{"WTF/Config.wtf", "1"}});
  const std::string inventory = archive({}, ExportMode::inventory, "inventory.varnwick");
  const std::string damaged = dir / "damaged.varnwick";
  {
    std::string bytes = testing::archive_of({{"WTF/Config.wtf", "1"}}).bytes();
    // Changes the last byte of an otherwise good archive; XOR with a value other than zero cannot
    // leave it as it was.
    bytes.back() ^= 0x5a;
    testing::write_file(damaged, bytes);
  }
  testing::make_dirs(dir / "folder.varnwick");
  // The link leads to a good archive, so the refusal can only be about the link.
  testing::make_symlink(good, dir / "link.varnwick");
  FakeInstallation broken(dir / "broken");
  // Without this folder the installation no longer has the expected layout. The first row also
  // uses it while it is not on the list, which shows that the list is checked before the layout.
  broken.remove("WTF");

  struct Case {
    std::string name;
    std::string archive;
    std::string destination;
    AppError error;
  };
  const Case cases[] = {
      {"destination not configured", good, broken.root(),
       AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation")},
      {"relative archive", "in.varnwick", game.root(), kUnsafe},
      {"destination without the layout", good, "BROKEN", kUnsafe},
      {"archive is a folder", dir / "folder.varnwick", game.root(), kUnsafe},
      {"archive is a link", dir / "link.varnwick", game.root(), kUnsafe},
      {"archive missing", dir / "missing.varnwick", game.root(),
       AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
      {"archive damaged", damaged, game.root(), kInvalidArchive},
      {"inventory only", inventory, game.root(), AppError("IMPORT_FAILED", "import.inventoryOnly")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> list = configured;
    std::string destination = c.destination;
    // Marks the row that needs the broken installation on the list, so that it gets past that
    // check and fails on the layout.
    if (destination == "BROKEN") {
      destination = broken.root();
      list.push_back(destination);
    }
    ImportAnalysisRequest request{c.archive, destination, {}, list};
    auto analysis = analyze_import(request, cancel, {}, probe);
    ASSERT_FALSE(analysis);
    // Code and key are compared separately from the context, because the damaged archive is
    // allowed a context of its own.
    EXPECT_EQ(analysis.error().code(), c.error.code());
    EXPECT_EQ(analysis.error().message_key(), c.error.message_key());
    // A damaged frame may name its entry; every other refusal has a fixed context.
    if (c.archive != damaged) {
      EXPECT_EQ(analysis.error().context(), c.error.context());
    }
  }
}

// The flag is set before the start, so the answer must be the cancel error although the archive
// itself is good.
TEST_F(AnalyzeImportTest, CancelStopsTheAnalysis) {
  const std::string path = archive({{"WTF/Config.wtf", "1"}});
  cancel.cancel();
  auto analysis = analyze(path);
  ASSERT_FALSE(analysis);
  EXPECT_EQ(analysis.error(), AppError("CANCELLED", "export.cancelled"));
}

TEST_F(AnalyzeImportTest, AnArchiveSwappedDuringTheVerificationIsNotAnalysedUnderTheNewHash) {
  const std::string path = archive({{"WTF/Config.wtf", "the verified one"}});
  const std::string other = archive({{"WTF/Config.wtf", "a different archive"}}, ExportMode::full, "other.varnwick");
  // Has to be read before the analysis, because afterwards the path names the other archive.
  auto verified = read_archive_header(path);
  ASSERT_TRUE(verified);
  bool swapped = false;
  // Renames the other archive over the path at the first progress report, in the middle of the
  // verification. An open descriptor goes on reading the file it was opened on, so the result must
  // still describe the first archive.
  VerifyProgress swap = [&](std::uint64_t, std::uint64_t) {
    if (!swapped) swapped = std::rename(other.c_str(), path.c_str()) == 0;
  };
  auto analysis = analyze(path, {}, swap);
  // If the rename had not happened, the expectations below would pass without proving anything.
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();
  EXPECT_EQ(analysis->archive_hash, verified->manifest_hash);
  EXPECT_EQ(analysis->summary.files[0].source_hash, blake3_hex("the verified one"));
}

// The entries sit on both sides of each depth limit. Accounts B and C have files but no profile,
// "Char" has two files and is listed once, and "readme.txt" lies directly in the AddOns folder and
// so names no addon.
TEST_F(AnalyzeImportTest, ListsNameAccountsProfilesAndAddonsOfTheArchive) {
  const std::string path = archive({
      {"WTF/Account/B/SavedVariables/x.lua", "1"},
      {"WTF/Account/A/Realm/Char/x.lua", "2"},
      {"WTF/Account/A/Realm/Char/SavedVariables/y.lua", "3"},
      {"WTF/Account/C/bindings-cache.wtf", "4"},
      {"Interface/AddOns/Foo/Foo.toc", "5"},
      {"Interface/AddOns/Bar/Sub/Bar.lua", "6"},
      {"Interface/AddOns/readme.txt", "7"},
  });
  auto analysis = analyze(path);
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();
  EXPECT_EQ(analysis->summary.accounts, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(analysis->summary.profiles, std::vector<std::string>{"WTF/Account/A/Realm/Char"});
  EXPECT_EQ(analysis->summary.addons, (std::vector<std::string>{"Bar", "Foo"}));
}

// The plan contains both a replacement and a new file, so a write made by mistake would show as
// changed content or as an extra name.
TEST_F(AnalyzeImportTest, NothingInTheInstallationChanges) {
  game.file("WTF/Config.wtf", "old").file("WTF/Account/A/x.lua", "x");
  const std::string path = archive({{"WTF/Config.wtf", "new"}, {"WTF/Account/A/y.lua", "y"}});
  // Taken before the analysis, so a temporary or backup file left in this folder would be noticed
  // too.
  auto before = testing::names_in(game / "WTF");
  Options options;
  options.choices = {{"WTF/Config.wtf", kReplace}};
  auto analysis = analyze(path, options);
  ASSERT_TRUE(analysis) << analysis.error().diagnostic();
  EXPECT_EQ(testing::names_in(game / "WTF"), before);
  EXPECT_EQ(testing::names_in(game / "WTF/Account/A"), std::vector<std::string>{"x.lua"});
  EXPECT_EQ(testing::read_file(game / "WTF/Config.wtf"), "old");
}

}  // namespace
}  // namespace varnwick
