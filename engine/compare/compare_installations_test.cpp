// The whole comparison on fixture installations and archives: local and archive mode, the
// checks before anything is read, the side errors, limits, cancellation and progress.
#include "engine/compare/compare_installations.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/archive/blake3_hash.h"
#include "engine/compare/snapshot.h"
#include "engine/platform/os.h"
#include "tests/support/archive_builder.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/comparison_names.h"

namespace varnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeInstallation;
using testing::write_file;

using testing::kSourceOnly;
using testing::kDestinationOnly;
using testing::kIdentical;
using testing::kChanged;
using testing::kUnverified;

// Gives the text form that `source_hash` and `destination_hash` hold in a report, so a test can
// state the content it expects instead of a digest.
std::string hash_of(std::string_view content) { return blake3_hex(content); }

// What a report says, one line per file and per addon, so a failing case shows all of it.
std::vector<std::string> file_lines(const ComparisonReport& report) {
  std::vector<std::string> out;
  for (const FileComparison& f : report.files) {
    // A path absent on one side prints as "-", and the status prints as its number. A source-only
    // file outside the configuration thus reads "Interface/AddOns/loose.txt | - | " and the
    // number. The format must stay in step with `line`, which builds the expected text.
    out.push_back(f.source.value_or("-") + " | " + f.destination.value_or("-") + " | " +
                  std::to_string(static_cast<int>(f.status)) + (f.configuration ? " wtf" : ""));
  }
  return out;
}

std::vector<std::string> addon_lines(const ComparisonReport& report) {
  std::vector<std::string> out;
  for (const AddonComparison& a : report.addons) {
    // Missing versions print as "-", so an addon without a version on either side, such as Same,
    // reads "Same - - " and its status number. `addon_line` builds the same text for the
    // expectations.
    out.push_back(a.name + " " + a.source_version.value_or("-") + " " + a.destination_version.value_or("-") + " " +
                  std::to_string(static_cast<int>(a.status)) + (a.version_differs ? " differs" : ""));
  }
  return out;
}

std::string line(std::string_view source, std::string_view destination, ComparisonStatus status) {
  // The flag is worked out from the path here, while `file_lines` prints the report's own
  // `configuration`. Comparing the two therefore checks that flag as well. The destination's path
  // decides when the source is "-", so a file found on one side alone is still marked.
  bool wtf = (source != "-" ? source : destination).starts_with("WTF/");
  return std::string(source) + " | " + std::string(destination) + " | " + std::to_string(static_cast<int>(status)) +
         (wtf ? " wtf" : "");
}

std::string addon_line(std::string_view name, std::string_view from, std::string_view to, ComparisonStatus status,
                       bool differs = false) {
  // The caller states `differs` itself, since two unequal columns are not enough: NewAddon with
  // "1.0" against "-" is expected without the suffix, Shared with "2.0" against "1.0" with it.
  return std::string(name) + " " + std::string(from) + " " + std::string(to) + " " +
         std::to_string(static_cast<int>(status)) + (differs ? " differs" : "");
}

// Every (path, size, mtime) below a folder, to show that a comparison writes nothing.
std::map<std::string, std::string> tree_state(const std::string& root) {
  std::map<std::string, std::string> out;
  // The lambda is held in a std::function captured by reference because it calls itself for
  // subfolders, which a plain `auto` lambda could not do by name.
  std::function<void(const std::string&)> walk = [&](const std::string& folder) {
    for (const std::string& name : testing::names_in(folder)) {
      std::string path = folder + "/" + name;
      auto info = platform::lstat(path);
      if (!info) continue;
      // The kind is recorded too, so a file replaced by a folder or link shows up. A missing
      // modification time counts as 0. Comparing two of these maps finds added, removed, resized
      // and re-stamped entries, but file content is not read.
      out[path] = std::to_string(static_cast<int>(info->kind)) + " " + std::to_string(info->size) + " " +
                  std::to_string(info->modified_ns.value_or(0));
      // The entry comes from lstat, so a link has its own kind and is not walked. The walk
      // therefore stays below the root and cannot run in a circle.
      if (info->kind == platform::FileKind::directory) walk(path);
    }
  };
  walk(root);
  return out;
}

// Two small installations, the list that allows both, and an emitter that keeps its reports. gtest
// builds a new object for each test, so a test may change the installations, the list or the
// cancel flag without touching the next one. The source holds seven files and the destination six;
// several tests count on these numbers, so adding a file here means changing them.
class CompareInstallationsTest : public testing::TempDirTest {
 protected:
  // The pairs are chosen so that each status appears. The two Config.wtf files are both 8 bytes
  // long and differ in one digit, so size alone cannot tell them apart. The saved variables have
  // equal content under ACC and acc, which must still meet as one file. Same has files but no toc,
  // so it has no version.
  CompareInstallationsTest() : source_(dir / "games/_retail_"), destination_(dir / "games/_classic_") {
    // Added, removed, changed and identical files and addons.
    source_.addon("Shared", {{"Interface", "110002"}, {"Version", "2.0"}})
        .addon_file("Shared", "core.lua", "shared core")
        .addon("NewAddon", {{"Version", "1.0"}})
        .addon_file("Same", "same.lua", "same")
        .file("Interface/AddOns/loose.txt", "loose")
        .config_wtf("SET a 1\n")
        .character_saved_variables("ACC", "Realm", "Hero", "Shared.lua", "new data");
    destination_.addon("Shared", {{"Interface", "110002"}, {"Version", "1.0"}})
        .addon_file("Shared", "core.lua", "shared core")
        .addon("OldAddon", {{"Version", "0.9"}})
        .addon_file("Same", "same.lua", "same")
        .config_wtf("SET a 2\n")
        .character_saved_variables("acc", "Realm", "Hero", "Shared.lua", "new data");
    // `compare_sides` refuses a root that is not listed here. Tests that need a refusal, or that
    // use other installations, replace or extend the list before they compare.
    configured_ = {source_.root(), destination_.root()};
  }

  // Compares with the fixture's destination, using the list as it stands at the time of the call
  // and the default number of hashing threads. Tests that need another destination, flag or thread
  // count call `compare_sides` themselves.
  Result<ComparisonReport> compare(const std::string& source, bool archive = false) {
    return compare_sides(configured_, CompareSides{source, destination_.root(), archive}, cancel_, emitter_);
  }

  std::string write_archive(const testing::ArchiveParts& parts, const std::string& name = "a.varnwick") {
    std::string path = dir / name;
    // The parts are turned into bytes at this point, so changes to the manifest must be made
    // before the call. The returned path can go straight to `compare` with `archive` set.
    write_file(path, parts.bytes());
    return path;
  }

  // The stages of the reports that passed the emitter, each run of one stage once.
  std::vector<std::string> stage_runs() const {
    std::vector<std::string> out;
    for (const ProgressUpdate& u : updates_) {
      // Only neighbours are merged, so a stage that comes back later is listed again. Scanning,
      // scanning, hashing, scanning gives scanning, hashing, scanning, which is how the tests tell
      // the two sides apart.
      if (out.empty() || out.back() != u.stage) out.emplace_back(u.stage);
    }
    return out;
  }

  FakeInstallation source_;
  FakeInstallation destination_;
  std::vector<std::string> configured_;
  CancelFlag cancel_;
  std::vector<ProgressUpdate> updates_;
  // Runs inside the emitter's callback, after the update has been stored. A test can use it to
  // change files or cancel at a known point of the comparison. It is empty by default, which is
  // why the callback tests it first: calling an empty std::function throws.
  std::function<void(const ProgressUpdate&)> on_update_;
  // Stages are literals of the engine, so the reports can be kept as they come.
  ProgressEmitter emitter_{[this](std::string_view, const ProgressUpdate& u) {
                             // No lock is taken here, so the reports have to arrive one at a time,
                             // even when several threads hash.
                             updates_.push_back(u);
                             if (on_update_) on_update_(u);
                           },
                           "op"};
};

TEST_F(CompareInstallationsTest, LocalModeFileByFileAndAddonByAddon) {
  // Both trees are recorded before the comparison and again after it. Any entry written, removed
  // or touched in either installation makes the last two checks fail.
  auto before_source = tree_state(source_.root());
  auto before_destination = tree_state(destination_.root());
  auto report = compare(source_.root());
  ASSERT_TRUE(report) << report.error().diagnostic();
  EXPECT_EQ(report->archive_mode, std::nullopt);
  // The order ignores letter case: loose.txt comes before NewAddon, although a plain byte order
  // would put the capital N first. Each side keeps its own spelling in the row, as ACC and acc
  // show.
  EXPECT_THAT(file_lines(*report),
              ElementsAre(line("Interface/AddOns/loose.txt", "-", kSourceOnly),
                          line("Interface/AddOns/NewAddon/NewAddon.toc", "-", kSourceOnly),
                          line("-", "Interface/AddOns/OldAddon/OldAddon.toc", kDestinationOnly),
                          line("Interface/AddOns/Same/same.lua", "Interface/AddOns/Same/same.lua", kIdentical),
                          line("Interface/AddOns/Shared/core.lua", "Interface/AddOns/Shared/core.lua", kIdentical),
                          line("Interface/AddOns/Shared/Shared.toc", "Interface/AddOns/Shared/Shared.toc", kChanged),
                          line("WTF/Account/ACC/Realm/Hero/SavedVariables/Shared.lua",
                               "WTF/Account/acc/Realm/Hero/SavedVariables/Shared.lua", kIdentical),
                          line("WTF/Config.wtf", "WTF/Config.wtf", kChanged)));
  // loose.txt lies directly in AddOns and belongs to no addon folder, so it yields no addon. Same
  // appears although it has no toc, through its files alone. Shared is changed because its toc
  // differs, even though core.lua is identical.
  EXPECT_THAT(addon_lines(*report),
              ElementsAre(addon_line("NewAddon", "1.0", "-", kSourceOnly),
                          addon_line("OldAddon", "-", "0.9", kDestinationOnly),
                          addon_line("Same", "-", "-", kIdentical),
                          addon_line("Shared", "2.0", "1.0", kChanged, true)));
  // WTF/Config.wtf has the greatest key of all the files, so it is the last row. Its two digests
  // show that each side's own content was hashed.
  const FileComparison& config = report->files.back();
  EXPECT_EQ(config.source_hash, hash_of("SET a 1\n"));
  EXPECT_EQ(config.destination_hash, hash_of("SET a 2\n"));
  EXPECT_EQ(tree_state(source_.root()), before_source);
  EXPECT_EQ(tree_state(destination_.root()), before_destination);
}

TEST_F(CompareInstallationsTest, AnInstallationWithItselfIsIdentical) {
  // With no file on either side there is nothing to compare, so this addon is expected as
  // unverified and not as identical.
  destination_.folder("Interface/AddOns/EmptyAddon/media");  // listed, but holds no file
  auto report = compare_sides(configured_, CompareSides{destination_.root(), destination_.root(), false}, cancel_,
                              emitter_);
  ASSERT_TRUE(report) << report.error().diagnostic();
  for (const FileComparison& f : report->files) EXPECT_EQ(f.status, kIdentical) << *f.source;
  EXPECT_THAT(addon_lines(*report),
              ElementsAre(addon_line("EmptyAddon", "-", "-", kUnverified), addon_line("OldAddon", "0.9", "0.9", kIdentical),
                          addon_line("Same", "-", "-", kIdentical), addon_line("Shared", "1.0", "1.0", kIdentical)));
  // The same folder is read twice, once for each side; the second side does not reuse the first
  // snapshot.
  EXPECT_THAT(stage_runs(), ElementsAre("compare.scanning", "compare.hashing", "compare.scanning", "compare.hashing"));
}

TEST_F(CompareInstallationsTest, EmptyInstallationsGiveAnEmptyReport) {
  // An installation as the helper builds it is accepted as one but holds no files. Two of them
  // must give a successful report with no rows, not an error.
  FakeInstallation a(dir / "empty/a");
  FakeInstallation b(dir / "empty/b");
  configured_ = {a.root(), b.root()};
  auto report = compare_sides(configured_, CompareSides{a.root(), b.root(), false}, cancel_, emitter_);
  ASSERT_TRUE(report) << report.error().diagnostic();
  EXPECT_THAT(report->files, IsEmpty());
  EXPECT_THAT(report->addons, IsEmpty());
}

TEST_F(CompareInstallationsTest, ProgressOfEachSideEndsWithEverythingDone) {
  // 70 files of 300,000 bytes are added to the seven of the fixture, which makes 77 files and a
  // little over 21,000,000 bytes for the source. That is enough for a progress report in the
  // middle of the scan, at 64 files.
  for (int i = 0; i < 70; ++i) source_.addon_file("Many", "f" + std::to_string(i), std::string(300'000, 'x'));
  auto report = compare(source_.root());
  ASSERT_TRUE(report) << report.error().diagnostic();
  EXPECT_THAT(stage_runs(), ElementsAre("compare.scanning", "compare.hashing", "compare.scanning", "compare.hashing"));
  std::vector<ProgressUpdate> side_ends;
  for (std::size_t i = 0; i < updates_.size(); ++i) {
    EXPECT_TRUE(updates_[i].cancellable);
    // An update ends its run when it is the last of all or the next one has another stage. The
    // test for the end comes first, so `updates_[i + 1]` is not read past the vector.
    bool last_of_run = i + 1 == updates_.size() || updates_[i + 1].stage != updates_[i].stage;
    if (last_of_run) side_ends.push_back(updates_[i]);
  }
  // The four ends are, in order: source scan, source hashing, destination scan, destination
  // hashing. The indexes below rely on that order.
  ASSERT_EQ(side_ends.size(), 4u);
  // Scans: files and bytes walked so far, no totals (the report at the end of a scan may fall
  // to the throttle). Hashing: it ends with every byte and file of the side, which passes.
  EXPECT_THAT(side_ends[0].completed_files, ::testing::AnyOf(64u, 77u));
  EXPECT_EQ(side_ends[0].total_files, 0u);
  EXPECT_EQ(side_ends[0].total_bytes, 0u);
  EXPECT_EQ(side_ends[1].completed_files, 77u);
  EXPECT_EQ(side_ends[1].total_files, 77u);
  EXPECT_EQ(side_ends[1].completed_bytes, side_ends[1].total_bytes);
  // The 70 added files alone make 21,000,000 bytes. The fixture's own seven files add a few more,
  // so the sum must be strictly greater.
  EXPECT_GT(side_ends[1].completed_bytes, 70u * 300'000u);
  EXPECT_EQ(side_ends[3].completed_files, 6u);
  EXPECT_EQ(side_ends[3].total_files, 6u);
  EXPECT_EQ(side_ends[3].completed_bytes, side_ends[3].total_bytes);
}

TEST_F(CompareInstallationsTest, TheDestinationMustBeConfiguredBeforeAnythingElse) {
  configured_ = {source_.root()};
  // The archive does not exist either, so two checks could fail. The answer names the destination,
  // which shows that it is checked first; an archive checked first would have given
  // INVALID_ARCHIVE.
  auto report = compare(dir / "no-such-archive.varnwick", true);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation"));
  EXPECT_THAT(updates_, IsEmpty());
}

TEST_F(CompareInstallationsTest, LocalSourceMustBeConfigured) {
  // The destination passes its check and the source then fails. No progress may have been
  // reported, because in local mode both roots are looked up before either side is scanned.
  configured_ = {destination_.root()};
  auto report = compare(source_.root());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), AppError("UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation"));
  EXPECT_THAT(updates_, IsEmpty());
}

// One way to spoil an installation and the error it must lead to. `make` gets the installation to
// spoil and a folder outside it, which serves as the target of a link.
struct SideFault {
  const char* name;
  std::function<void(FakeInstallation&, const std::string& scratch)> make;
  AppError want;
  // The other spelling, when the folder's listing order decides which of two is the later.
  std::optional<std::string> or_context = std::nullopt;
};
// gtest prints a case by its name where it shows the parameter.
void PrintTo(const SideFault& c, std::ostream* os) { *os << c.name; }

// WithParamInterface is used because the fixture is already a gtest test class; TestWithParam
// would bring in a second `Test` base.
class SideFaultTest : public CompareInstallationsTest, public ::testing::WithParamInterface<SideFault> {};

// A fault on either side gets the same answer, and the comparison stops there.
TEST_P(SideFaultTest, EitherSide) {
  for (bool on_source : {true, false}) {
    SCOPED_TRACE(on_source ? "source" : "destination");
    // Each turn builds its own installation, fault-src-x/_retail_ and then fault-dst-x/_retail_,
    // so the fault made for the source is not present when the destination is tried. The other
    // side is a healthy one from the fixture.
    FakeInstallation side(dir / (on_source ? "fault-src-" : "fault-dst-") + std::string("x/_retail_"));
    side.config_wtf("x");
    GetParam().make(side, dir.path());
    configured_ = {side.root(), on_source ? destination_.root() : source_.root()};
    CompareSides sides = on_source ? CompareSides{side.root(), destination_.root(), false}
                                   : CompareSides{source_.root(), side.root(), false};
    auto report = compare_sides(configured_, sides, cancel_, emitter_);
    ASSERT_FALSE(report);
    // `or_context` must be tested for a value first. Without that, a case with no second spelling
    // and an error with no context would compare as equal, and the full check below would be
    // skipped.
    if (GetParam().or_context && report.error().context() == GetParam().or_context) continue;
    EXPECT_EQ(report.error(), GetParam().want);
  }
}

// The last argument turns each case's name into part of the test's name. gtest accepts letters,
// digits and underscores there, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, SideFaultTest,
    ::testing::Values(
        SideFault{"link_inside", [](FakeInstallation& s, const std::string& scratch) {
                    // The target exists, so the link is not refused for being broken. A link
                    // inside an installation is neither followed nor quietly left out; the
                    // inventory counts as incomplete and the comparison ends.
                    s.link("WTF/elsewhere.wtf", scratch);
                  },
                  AppError("PARTIAL_INVENTORY", "export.partialInventory")},
        SideFault{"fifo_inside", [](FakeInstallation& s, const std::string&) { s.fifo("WTF/pipe.wtf"); },
                  AppError("PARTIAL_INVENTORY", "export.partialInventory")},
        // Two files only letter case apart are one file to the game; the later one in walk
        // order is named.
        SideFault{"case_only_duplicates",
                  [](FakeInstallation& s, const std::string&) {
                    // Both files must exist side by side, which needs a file system that tells
                    // letter case apart. On one that does not, the second write would replace the
                    // first and no duplicate would be found.
                    s.file("WTF/Account/A/bindings-cache.wtf", "1").file("WTF/Account/A/BINDINGS-CACHE.WTF", "2");
                  },
                  AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context("WTF/Account/A/bindings-cache.wtf"),
                  "WTF/Account/A/BINDINGS-CACHE.WTF"},
        SideFault{"dotless_i_duplicates",
                  [](FakeInstallation& s, const std::string&) {
                    s.file("WTF/IŞIK.lua", "1").file("WTF/Işık.lua", "2");
                  },
                  AppError("INVALID_ARCHIVE", "export.invalidArchive").with_context("WTF/Işık.lua"), "WTF/IŞIK.lua"},
        // A name Windows cannot store breaks the archive path rules.
        SideFault{"trailing_dot_name", [](FakeInstallation& s, const std::string&) { s.file("WTF/odd.", "1"); },
                  AppError("INVALID_ARCHIVE", "export.invalidArchive")},
        SideFault{"layout_broken", [](FakeInstallation& s, const std::string&) { s.remove("WTF"); },
                  AppError("INVALID_INSTALLATION", "errors.invalidInstallation")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompareInstallationsTest, AnInstallationBehindALinkIsRefused) {
  testing::make_symlink(source_.root(), dir / "games/linked");
  // The link is put on the list so that the list check passes. The refusal then comes from the
  // root itself being a link, which gives another error than an unlisted folder.
  configured_.push_back(dir / "games/linked");
  auto report = compare(dir / "games/linked");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), AppError("IMPORT_FAILED", "import.unsafePath"));
}

// A prefix moved to another disk and linked back: the link lies above the root, which is the
// user's layout, and the comparison reads the same files as through the real path.
TEST_F(CompareInstallationsTest, AnInstallationReachedThroughALinkAboveItsRootIsCompared) {
  auto direct = compare(source_.root());
  ASSERT_TRUE(direct) << direct.error().diagnostic();
  testing::make_symlink(dir / "games", dir / "linked-games");
  // The root is now reached by a second path and has to be listed under that spelling as well.
  // Unlike the test before, the last part of the path is a real folder.
  configured_.push_back(dir / "linked-games/_retail_");
  auto linked = compare(dir / "linked-games/_retail_");
  ASSERT_TRUE(linked) << linked.error().diagnostic();
  EXPECT_EQ(linked->files, direct->files);
  // Two empty lists would be equal too, so this shows that files were really compared.
  EXPECT_FALSE(linked->files.empty());
}

// An edition whose folders are spelled interface/Addons and Wtf is read where its folders are,
// under the canonical paths: beside the same files under the canonical spelling, all identical.
TEST_F(CompareInstallationsTest, AnEditionSpelledOtherwiseIsComparedUnderTheCanonicalPaths) {
  FakeInstallation canonical(dir / "spelled/canonical");
  FakeInstallation spelled(dir / "spelled/_classic_");
  // The folders made by the helper are removed first. Otherwise the canonical and the other
  // spelling would both be there, and the files could not be said to come from the renamed
  // folders.
  spelled.remove("Interface").remove("WTF");
  const std::pair<std::string, std::string> files[] = {
      {"Interface/AddOns/Atlas/Atlas.toc", "interface/Addons/Atlas/Atlas.toc"}, {"WTF/Config.wtf", "Wtf/Config.wtf"}};
  for (const auto& [path, on_disk] : files) {
    canonical.file(path, path + "\n");
    // The content is made from the canonical path on both sides, not from `on_disk`. The bytes are
    // therefore equal, and identical rows depend on the paths alone being matched.
    spelled.file(on_disk, path + "\n");
  }
  configured_ = {canonical.root(), spelled.root()};
  auto report = compare_sides(configured_, CompareSides{canonical.root(), spelled.root(), false}, cancel_, emitter_);
  ASSERT_TRUE(report) << report.error().diagnostic();
  EXPECT_THAT(file_lines(*report),
              ElementsAre(line("Interface/AddOns/Atlas/Atlas.toc", "Interface/AddOns/Atlas/Atlas.toc", kIdentical),
                          line("WTF/Config.wtf", "WTF/Config.wtf", kIdentical)));
}

// A file that changes or vanishes between the scan and its hashing is named.
TEST_F(CompareInstallationsTest, FilesThatChangeOrVanishWhileHashed) {
  struct Case {
    const char* name;
    std::function<void()> act;
    AppError want;
  };
  // The errors name this path relative to the installation, in the same form as it is spelled on
  // the source side.
  const std::string victim = "WTF/Account/ACC/Realm/Hero/SavedVariables/Shared.lua";
  const std::vector<Case> cases = {
      {"grows", [&] { write_file(source_ / victim, "new data and more"); },
       AppError("SOURCE_CHANGED", "export.sourceChanged").with_context(victim)},
      {"replaced by same size",
       [&] {
         // "NEW DATA" has 8 bytes, just like "new data", so the size gives nothing away. Renaming
         // a new file over the old one also swaps the file behind the path, so this case needs
         // more than a size check to be noticed.
         write_file(source_ / (victim + ".new"), "NEW DATA");
         ASSERT_TRUE(platform::rename(source_ / (victim + ".new"), source_ / victim));
       },
       AppError("SOURCE_CHANGED", "export.sourceChanged").with_context(victim)},
      {"vanishes", [&] { ASSERT_TRUE(platform::unlink(source_ / victim)); },
       AppError("SOURCE_READ", "export.sourceRead").with_context(victim)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the file back as it was, since the case before has rewritten or replaced it. Each turn
    // thus starts with seven files and the same content.
    source_.character_saved_variables("ACC", "Realm", "Hero", "Shared.lua", "new data");
    bool acted = false;
    // The end of the source's scan: everything is listed, nothing hashed yet.
    on_update_ = [&](const ProgressUpdate& u) {
      // Seven is the number of files in the source, so the action waits until the whole side is
      // listed. `acted` keeps a repeated report from doing it twice. The destination has six files
      // and cannot reach this number.
      if (!acted && u.stage == std::string_view("compare.scanning") && u.completed_files == 7) {
        acted = true;
        c.act();
      }
    };
    auto report = compare(source_.root());
    // Shows that the report waited for did arrive. Without the action the files would stay
    // unchanged, and the failure below would point to the wrong cause.
    ASSERT_TRUE(acted);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.want);
  }
}

// The limits are tested on made-up lists, without files on disk. The total and the sizes are
// passed separately and need not agree, so each limit can be crossed alone: a total one byte too
// large with a file of 1 byte, or a file one byte too large with a total of 10.
TEST(CompareLimitsTest, EqualToALimitPassesOneMoreIsRefused) {
  const AppError limit("COMPARE_LIMIT", "export.limit");
  auto files = [](std::vector<std::uint64_t> sizes) {
    std::vector<PlannedFile> out;
    for (std::uint64_t s : sizes) out.push_back(PlannedFile{"WTF/x", s, std::nullopt, std::nullopt});
    return out;
  };
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> sizes;
    bool passes;
  };
  // The last case reaches both limits at once: 8 files of 8,589,934,592 bytes make 68,719,476,736,
  // exactly the limit of a side, and must pass. The empty list with a total of 0 passes as well.
  for (const Case& c : std::vector<Case>{{kMaxCompareSideBytes, {kMaxCompareFileBytes}, true},
                                         {kMaxCompareSideBytes + 1, {1}, false},
                                         {10, {kMaxCompareFileBytes + 1}, false},
                                         {0, {}, true},
                                         {kMaxCompareFileBytes * 8, std::vector<std::uint64_t>(8, kMaxCompareFileBytes), true}}) {
    auto checked = check_compare_limits(c.total, files(c.sizes));
    EXPECT_EQ(checked.has_value(), c.passes) << c.total;
    if (!c.passes) {
      EXPECT_EQ(checked.error(), limit);
    }
  }
  // The values are written out so that a change of either constant fails here, and not merely
  // moves the cases above along with it.
  EXPECT_EQ(kMaxCompareSideBytes, 68'719'476'736u);
  EXPECT_EQ(kMaxCompareFileBytes, 8'589'934'592u);
}

TEST_F(CompareInstallationsTest, AnOversizedFileIsRefusedBeforeAnythingIsHashed) {
  // Sparse: the size is set, nothing is written.
  source_.file("WTF/huge.bin", "");
  // One byte over the limit for a file is 8,589,934,593, which does not fit in 32 bits, so the
  // call needs a 64-bit off_t.
  ASSERT_EQ(::truncate((source_ / "WTF/huge.bin").c_str(), static_cast<off_t>(kMaxCompareFileBytes + 1)), 0);
  auto report = compare(source_.root());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), AppError("COMPARE_LIMIT", "export.limit"));
  // The scan supplies the sizes and the limits are applied to them before hashing starts. Had the
  // check come later, a hashing stage would appear here.
  EXPECT_THAT(stage_runs(), ElementsAre("compare.scanning"));
}

// The same flag gives a different message key depending on where it is noticed: "scan.cancelled"
// within a scan, "export.cancelled" while hashing or comparing. Each case cancels from a progress
// report, which fixes the phase without any timing.
TEST_F(CompareInstallationsTest, CancelKeysFollowThePhase) {
  struct Case {
    const char* name;
    std::function<bool(const ProgressUpdate&)> when;
    AppError want;
  };
  // With the fixture's seven files the source has 77, enough for its scan to report at 64. The
  // destination keeps its six, so the totals tell the sides apart.
  for (int i = 0; i < 70; ++i) source_.addon_file("Many", "f" + std::to_string(i), "x");
  const std::vector<Case> cases = {
      {"source scan", [](const ProgressUpdate& u) { return u.completed_files == 64 && u.total_files == 0; },
       AppError("CANCELLED", "scan.cancelled")},
      {"hashing", [](const ProgressUpdate& u) { return u.stage == std::string_view("compare.hashing"); },
       AppError("CANCELLED", "export.cancelled")},
      // The destination's last report: both sides are read, the paths are being compared.
      {"comparing",
       [](const ProgressUpdate& u) {
         // A total of 6 belongs to the destination, as the source has 77. When completed equals
         // total, its last file is done.
         return u.stage == std::string_view("compare.hashing") && u.total_files == 6 &&
                u.completed_files == u.total_files;
       },
       AppError("CANCELLED", "export.cancelled")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new flag for each case. A flag already cancelled would stop the next comparison before the
    // phase it is meant to reach.
    CancelFlag cancel;
    on_update_ = [&](const ProgressUpdate& u) {
      if (c.when(u)) cancel.cancel();
    };
    auto report = compare_sides(configured_, CompareSides{source_.root(), destination_.root(), false}, cancel, emitter_);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.want);
  }
}

// ---- archive mode --------------------------------------------------------------------------

nlohmann::json addon_object(std::string_view id, std::optional<std::string> version) {
  // The two arms of a conditional need a common type, so both are made json explicitly. An addon
  // without a version gets a null, not an empty string.
  nlohmann::json toc = {{"version", version ? nlohmann::json(*version) : nlohmann::json(nullptr)}};
  // The array is built by name because nlohmann::json does not treat a single value in braces the
  // same way everywhere: it may become an array of one or a plain copy of the value.
  return {{"id", id}, {"activeToc", 0}, {"tocs", nlohmann::json::array({toc})}};
}

TEST_F(CompareInstallationsTest, ArchiveModeUsesTheStoredDigests) {
  auto parts = testing::archive_of({{"Interface/AddOns/Shared/core.lua", "shared core"},
                                    {"Interface/AddOns/Unlisted/u.lua", "u"},
                                    {"WTF/Config.wtf", "SET a 2\n"},
                                    {"WTF/Account/ACC/SavedVariables/x.lua", "x"}});
  // Each entry tries another rule. Shared has files and a version, OldAddon has a version but no
  // file in the archive, Bad/Id has a slash in its id, and Ghost has neither version nor files.
  // Unlisted is the reverse: it has a file but no entry here.
  parts.manifest.inventory["addons"] = nlohmann::json::array(
      {addon_object("Shared", "3.0"), addon_object("OldAddon", "0.9"), addon_object("Bad/Id", "1"),
       addon_object("Ghost", std::nullopt)});
  std::string archive = write_archive(parts);

  auto report = compare(archive, true);
  ASSERT_TRUE(report) << report.error().diagnostic();
  EXPECT_EQ(report->archive_mode, ExportMode::full);
  EXPECT_THAT(file_lines(*report),
              ElementsAre(line("-", "Interface/AddOns/OldAddon/OldAddon.toc", kDestinationOnly),
                          line("-", "Interface/AddOns/Same/same.lua", kDestinationOnly),
                          line("Interface/AddOns/Shared/core.lua", "Interface/AddOns/Shared/core.lua", kIdentical),
                          line("-", "Interface/AddOns/Shared/Shared.toc", kDestinationOnly),
                          line("Interface/AddOns/Unlisted/u.lua", "-", kSourceOnly),
                          line("-", "WTF/Account/acc/Realm/Hero/SavedVariables/Shared.lua", kDestinationOnly),
                          line("WTF/Account/ACC/SavedVariables/x.lua", "-", kSourceOnly),
                          line("WTF/Config.wtf", "WTF/Config.wtf", kIdentical)));
  // Bad/Id is left out of the result, while Ghost stays although it has no files. OldAddon has 0.9
  // on both sides, but the archive holds none of its files, so equal versions give unverified and
  // not identical. Unlisted is found through its file alone.
  EXPECT_THAT(addon_lines(*report),
              ElementsAre(addon_line("Ghost", "-", "-", kSourceOnly),
                          addon_line("OldAddon", "0.9", "0.9", kUnverified),
                          addon_line("Same", "-", "-", kDestinationOnly),
                          addon_line("Shared", "3.0", "1.0", kChanged, true),
                          addon_line("Unlisted", "-", "-", kSourceOnly)));
  // Row 2 is Shared/core.lua. The archive's stored digest must be the same kind of hash as the one
  // computed for an installation, or equal content would be reported as changed.
  EXPECT_EQ(report->files[2].source_hash, hash_of("shared core"));
  // The one hashing stage belongs to the destination. The archive is verified and its digests are
  // then taken as stored; a second hashing run would mean that its files were hashed again as a
  // side.
  EXPECT_THAT(stage_runs(), ElementsAre("compare.verifying", "compare.scanning", "compare.hashing"));
  EXPECT_EQ(updates_.front().stage, std::string_view("compare.verifying"));
}

TEST_F(CompareInstallationsTest, InventoryArchiveShowsEveryDestinationFileAlone) {
  auto parts = testing::archive_of({}, ExportMode::inventory);
  // An inventory archive names addons but holds no files. Shared can therefore be matched by
  // version alone, and equal versions are expected as unverified.
  parts.manifest.inventory["addons"] = nlohmann::json::array({addon_object("Shared", "1.0")});
  auto report = compare(write_archive(parts), true);
  ASSERT_TRUE(report) << report.error().diagnostic();
  EXPECT_EQ(report->archive_mode, ExportMode::inventory);
  for (const FileComparison& f : report->files) EXPECT_EQ(f.status, kDestinationOnly) << *f.destination;
  // All six files of the destination appear. This also keeps the loop above from passing on an
  // empty list.
  EXPECT_EQ(report->files.size(), 6u);
  EXPECT_THAT(addon_lines(*report),
              ElementsAre(addon_line("OldAddon", "-", "0.9", kDestinationOnly),
                          addon_line("Same", "-", "-", kDestinationOnly),
                          addon_line("Shared", "1.0", "1.0", kUnverified)));
}

TEST_F(CompareInstallationsTest, ArchiveSourceThatIsNoArchiveFileIsRefusedUnopened) {
  std::string good = write_archive(testing::archive_of({{"WTF/a", "a"}}));
  testing::make_symlink(good, dir / "link.varnwick");
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would wait forever.
  // The case ends only because the reader opens without blocking.
  testing::make_fifo(dir / "pipe.varnwick");
  testing::make_dirs(dir / "folder.varnwick");
  std::string damaged = testing::read_file(good);
  // Flips one bit near the end and keeps the length, so the damage cannot be seen from the size.
  // The next copy does the opposite: its bytes are intact, but the last one is missing.
  damaged[damaged.size() - 2] ^= 0x01;
  write_file(dir / "damaged.varnwick", damaged);
  std::string truncated = testing::read_file(good);
  truncated.resize(truncated.size() - 1);
  write_file(dir / "truncated.varnwick", truncated);

  const AppError invalid("INVALID_ARCHIVE", "export.invalidArchive");
  struct Case {
    std::string path;
    bool opened;  // whether the reader got to it
  };
  // The first path is relative, and `verified_archive` refuses it before the reader is called.
  // /dev/zero is a device that never ends, so reading it as an archive would not finish.
  for (const Case& c : std::vector<Case>{{"a.varnwick", false},
                                         {dir / "link.varnwick", false},
                                         {dir / "pipe.varnwick", false},
                                         {"/dev/zero", false},
                                         {dir / "folder.varnwick", false},
                                         {dir / "missing.varnwick", false},
                                         {dir / "damaged.varnwick", true},
                                         {dir / "truncated.varnwick", true}}) {
    SCOPED_TRACE(c.path);
    // The updates of the case before must go, or the check for no progress would see them.
    updates_.clear();
    auto report = compare(c.path, true);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), "INVALID_ARCHIVE");
    EXPECT_EQ(report.error().message_key(), "export.invalidArchive");
    // A path refused before reading gives the plain error without context and no progress. Once an
    // archive has been opened, the error may carry more detail and reports may have been made, so
    // for those cases the code and the key alone are checked.
    if (!c.opened) {
      EXPECT_EQ(report.error(), invalid);
      EXPECT_THAT(updates_, IsEmpty());
    }
  }
}

TEST_F(CompareInstallationsTest, CancelWhileTheArchiveIsVerified) {
  auto parts = testing::archive_of({{"WTF/a", std::string(300'000, 'a')}, {"WTF/b", "b"}});
  std::string archive = write_archive(parts);
  // Cancels at the first report, which comes while the archive is being verified. The stage check
  // below shows that the destination was never scanned.
  on_update_ = [this](const ProgressUpdate&) { cancel_.cancel(); };
  auto report = compare(archive, true);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), AppError("CANCELLED", "export.cancelled"));
  EXPECT_THAT(stage_runs(), ElementsAre("compare.verifying"));
}

// ---- hashing on several threads ------------------------------------------------------------

PlannedFile planned(const std::string& root, const std::string& path) {
  // Builds by hand the entry that a scan would supply: size, modification time and identity. For a
  // path that does not exist the size stays 0 and the other two stay empty, so its absence is met
  // when the file is hashed.
  PlannedFile file{path, 0, std::nullopt, std::nullopt};
  if (auto info = platform::lstat(root + "/" + path)) {
    file.size = info->size;
    file.modified_ns = info->modified_ns;
    file.identity = FileIdentity{info->device, info->inode};
  }
  return file;
}

// Calls `hash_snapshot_files` directly, because the order of a real scan depends on how the file
// system lists a folder. Here the list is the walk order, and the error must belong to the
// earliest bad entry even if another thread meets a later one first.
TEST_F(CompareInstallationsTest, TheFirstFailureInWalkOrderIsTheAnswerWhateverTheThreads) {
  // Sizes up to about 1.5 MiB: the files are read in several runs, which the threads share.
  for (int i = 0; i < 40; ++i) source_.file("WTF/f" + std::to_string(i), std::string(i * 40'000, 'x'));
  // Its key equals that of f3, which is at index 3 of the list. The duplicate is counted at the
  // later entry, so F3 is named and not f3.
  source_.file("WTF/F3", "another file of the same key");
  auto root = open_source_root(source_.root());
  ASSERT_TRUE(root);
  auto list = [&](std::vector<std::string> paths) {
    std::vector<PlannedFile> out;
    for (const std::string& p : paths) out.push_back(planned(source_.root(), p));
    return out;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("WTF/f" + std::to_string(i));
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> paths = many;
    // The two bad entries go to indexes 20 and 21, after f0 to f19 and before f20. Good files on
    // both sides give the threads work before and after the fault. Swapping the two entries must
    // swap the error.
    paths.insert(paths.begin() + 20, tail.begin(), tail.end());
    return paths;
  };
  const AppError invalid("INVALID_ARCHIVE", "export.invalidArchive");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    AppError want;
  };
  const std::vector<Case> cases = {
      {"bad path before a duplicate", with({"WTF/odd.", "WTF/F3"}), invalid},
      {"duplicate before a bad path", with({"WTF/F3", "WTF/odd."}), invalid.with_context("WTF/F3")},
      {"missing file before a duplicate", with({"WTF/gone", "WTF/F3"}),
       AppError("SOURCE_READ", "export.sourceRead").with_context("WTF/gone")},
      {"duplicate before a missing file", with({"WTF/F3", "WTF/gone"}), invalid.with_context("WTF/F3")},
  };
  for (const Case& c : cases) {
    // One thread gives the plain sequential answer, and the larger counts must give the same. Each
    // run gets its own progress object, so no counts are carried over.
    for (unsigned threads : {1u, 2u, 4u, 16u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ProgressEmitter quiet([](std::string_view, const ProgressUpdate&) {}, "op");
      CompareHashingProgress progress(quiet, 0, c.paths.size());
      auto hashed = hash_snapshot_files(*root, list(c.paths), cancel_, progress, threads);
      ASSERT_FALSE(hashed);
      EXPECT_EQ(hashed.error(), c.want);
    }
  }
}

TEST_F(CompareInstallationsTest, TheReportIsTheSameOnOneThreadAsOnMany) {
  for (int i = 0; i < 300; ++i) {
    // The sizes run from 0 bytes for f0 to 298,103 for f299, so the threads finish in an order
    // unlike that of the list. The empty file is covered as well.
    std::string content = std::string(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i % 26));
    source_.addon_file("Bulk" + std::to_string(i % 7), "f" + std::to_string(i) + ".lua", content);
    // Files whose number divides by 5 are missing in the destination, which makes 60 found in the
    // source alone. Of the rest, those that divide by 11 get one more byte, 22 in all. The other
    // 218 are identical, so the reports hold several statuses.
    if (i % 5 != 0) destination_.addon_file("Bulk" + std::to_string(i % 7), "f" + std::to_string(i) + ".lua",
                                            i % 11 == 0 ? content + "!" : content);
  }
  auto one = compare_sides(configured_, CompareSides{source_.root(), destination_.root(), false}, cancel_, emitter_, 1);
  ASSERT_TRUE(one) << one.error().diagnostic();
  for (unsigned threads : {2u, 4u, 16u}) {
    auto many =
        compare_sides(configured_, CompareSides{source_.root(), destination_.root(), false}, cancel_, emitter_, threads);
    ASSERT_TRUE(many) << many.error().diagnostic();
    // Compares whole rows, including their order, so a thread that stored its result in another
    // file's place would be noticed.
    EXPECT_EQ(many->files, one->files) << threads;
    EXPECT_EQ(many->addons, one->addons) << threads;
  }
  // The fixture gives 8 rows, seven source files and OldAddon.toc of the destination, and the loop
  // adds 300. A file missing on one side still has its row.
  EXPECT_EQ(one->files.size(), 308u);
}

TEST_F(CompareInstallationsTest, HashingProgressEndsWithEveryFileOnManyThreads) {
  for (int i = 0; i < 50; ++i) source_.file("WTF/many/f" + std::to_string(i), std::string(200'000, 'y'));
  // The source stands on both sides, so both hashing runs have the same 57 files: 50 new ones and
  // the fixture's seven. The last hashing report belongs to the second run.
  auto report = compare_sides(configured_, CompareSides{source_.root(), source_.root(), false}, cancel_, emitter_, 4);
  ASSERT_TRUE(report) << report.error().diagnostic();
  std::vector<ProgressUpdate> hashing;
  for (const ProgressUpdate& u : updates_) {
    if (u.stage == std::string_view("compare.hashing")) hashing.push_back(u);
  }
  ASSERT_FALSE(hashing.empty());
  // With four threads counting at once, no report may go past its totals. This is checked on each
  // report, not just on the last.
  for (const ProgressUpdate& u : hashing) {
    EXPECT_LE(u.completed_bytes, u.total_bytes);
    EXPECT_LE(u.completed_files, u.total_files);
  }
  EXPECT_EQ(hashing.back().completed_files, 57u);
  EXPECT_EQ(hashing.back().total_files, 57u);
  EXPECT_EQ(hashing.back().completed_bytes, hashing.back().total_bytes);
}

// An exception that leaves a std::thread's function ends the program through std::terminate. It
// therefore has to be caught in the thread and thrown again in the caller, and it must come out as
// an exception, not as an error in the Result.
TEST_F(CompareInstallationsTest, AnExceptionInAHashingThreadReachesTheCaller) {
  for (int i = 0; i < 40; ++i) source_.file("WTF/many/f" + std::to_string(i), "z");
  testing::ScopedFaults faults;
  // The source has 47 files, so the failure at 20 comes before all of them have been opened, with
  // work still left for the other threads. The faults last as long as `faults` is in scope, so
  // later tests are not affected.
  faults->unwind_at(platform::Op::open_read_beneath, 20);
  EXPECT_THROW((void)compare_sides(configured_, CompareSides{source_.root(), destination_.root(), false}, cancel_,
                                   emitter_, 4),
               testing::UnwindingFailure);
}

}  // namespace
}  // namespace varnwick
