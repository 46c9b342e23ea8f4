#include "engine/importing/transaction/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/rollback.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/os.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transaction_fixture.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using platform::Op;
using testing::Aim;
using testing::names_in;
using testing::read_tree;
using testing::ScopedFaults;
using testing::SequenceProbe;
using testing::TempDir;
using testing::TransactionFixture;
using testing::tree_difference;
using testing::write_file;

constexpr auto kNotRunning = ProcessStatus::not_running;
constexpr auto kRunning = ProcessStatus::running;

struct Report {
  std::string stage;
  std::uint64_t completed;
  std::uint64_t total;
  bool cancellable;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << r.stage << "(" << r.completed << "/" << r.total << (r.cancellable ? ", cancellable)" : ")");
}

class TransactionTest : public ::testing::Test {
 protected:
  explicit TransactionTest(bool read_only = false) : fixture(dir.path(), read_only) {
    services.probe = &probe;
  }

  // The progress sink is called on the transaction's thread only.
  Result<ApplyResult> run(const TransactionPlan& plan, const SourceWriter& source) {
    return run_import_transaction(
        fixture.operations_folder(), plan, cancel,
        [this](std::string_view stage, std::uint64_t done, std::uint64_t total, bool cancellable) {
          reports.push_back(Report{std::string(stage), done, total, cancellable});
        },
        source, services);
  }
  Result<ApplyResult> run(const TransactionPlan& plan) { return run(plan, fixture.source()); }
  Result<ApplyResult> run() { return run(fixture.plan()); }

  // Not running at the two unthrottled checks; then the throttle asks again once 500 ms passed,
  // from the hook of record `at` on.
  void expect_stopped_by_a_client_started_at(std::size_t at) {
    ScopedFaults faults;
    faults->set_monotonic(1'000'000'000);
    SequenceProbe sequence({kNotRunning, kNotRunning, kRunning});
    services.probe = &sequence;
    services.file_system.before_apply = [&](std::size_t n) -> Result<void> {
      if (n == at) faults->advance_monotonic(kGameCheckIntervalNs);
      return {};
    };
    auto result = run();
    const Journal left = journal();
    EXPECT_EQ(result, std::unexpected(AppError("IMPORT_FAILED", "import.recoveryRequired").with_context(left.id)));
    EXPECT_EQ(left.status, journal_status::committing);
    // The client started while the new contents were written beside their targets: no target was
    // replaced yet (the folders made for the new file stay for the roll-back), and no temporary
    // stays.
    for (const testing::PlannedFile& file : fixture.files) {
      const std::string path = fixture.root + "/" + file.path;
      if (file.old_content) {
        EXPECT_EQ(testing::read_file(path), *file.old_content) << file.path;
      } else {
        EXPECT_FALSE(fs::exists(path)) << file.path;
      }
    }
    for (const auto& [path, entry] : read_tree(fixture.root)) {
      EXPECT_FALSE(path.find(".varnimport-") != std::string::npos) << path;
    }
  }

  Journal journal() {
    auto folder = fixture.operation_folder();
    EXPECT_TRUE(folder);
    auto loaded = load_journal(folder.value_or(""));
    EXPECT_TRUE(loaded) << loaded.error().diagnostic();
    return loaded.value_or(Journal{});
  }
  void expect_tree(const testing::Tree& want) {
    EXPECT_EQ(read_tree(fixture.root), want) << tree_difference(want, read_tree(fixture.root));
  }
  std::vector<std::string> operation_files() { return names_in(fixture.operation_folder().value_or("")); }

  TempDir dir;
  TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  TransactionServices services;
  CancelFlag cancel;
  std::vector<Report> reports;
};

class ReadOnlyTargetTest : public TransactionTest {
 protected:
  ReadOnlyTargetTest() : TransactionTest(true) {}
};

TEST_F(TransactionTest, CompletesWithVerifiedBackupsAndReportsEachStep) {
  auto result = run();
  ASSERT_TRUE(result) << result.error().diagnostic();
  expect_tree(fixture.imported);

  const Journal written = journal();
  EXPECT_EQ(written.status, journal_status::complete);
  EXPECT_EQ(written.records, fixture.plan().records);
  EXPECT_EQ(written.directories, (std::vector<std::string>{"WTF/Account/ACC/Realm", "WTF/Account/ACC/Realm/Char",
                                                           "WTF/Account/ACC/Realm/Char/SavedVariables"}));
  EXPECT_EQ(*result, (ApplyResult{3, *fixture.operation_folder(), written.id, false}));
  EXPECT_EQ(fs::path(result->backup).filename(), written.id);
  // The new file has no backup; staged copies are gone.
  EXPECT_EQ(operation_files(), (std::vector<std::string>{"0.backup", "2.backup", "journal.json"}));
  EXPECT_TRUE(verify_backup_copies(result->backup, written, cancel, {}));

  EXPECT_EQ(reports, (std::vector<Report>{{"import.backingUp", 0, 3, true},
                                          {"import.staging", 0, 3, true},
                                          {"import.backingUp", 1, 3, true},
                                          {"import.staging", 1, 3, true},
                                          {"import.backingUp", 2, 3, true},
                                          {"import.staging", 2, 3, true},
                                          {"import.applying", 0, 3, false},
                                          {"import.applying", 1, 3, false},
                                          {"import.applying", 2, 3, false},
                                          {"import.verifying", 3, 3, false}}));
}

TEST_F(TransactionTest, EmptyPlanCompletesWithNothingWritten) {
  TransactionPlan plan = fixture.plan();
  plan.records.clear();
  auto result = run(plan);
  ASSERT_TRUE(result) << result.error().diagnostic();
  EXPECT_EQ(result->written, 0u);
  EXPECT_EQ(journal().status, journal_status::complete);
  EXPECT_EQ(reports, (std::vector<Report>{{"import.verifying", 0, 0, false}}));
  expect_tree(fixture.original);
}

TEST_F(TransactionTest, IdsAreTimeProcessAndACounter) {
  TransactionPlan plan = fixture.plan();
  plan.records.clear();
  ScopedFaults faults;
  faults->set_realtime(1'700'000'000'123'456'789ull);
  auto first = run(plan);
  auto second = run(plan);
  ASSERT_TRUE(first && second);
  const std::regex shape("1700000000123-" + std::to_string(platform::process_id()) + "-([0-9]+)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(first->operation_id, a, shape)) << first->operation_id;
  ASSERT_TRUE(std::regex_match(second->operation_id, b, shape)) << second->operation_id;
  EXPECT_EQ(std::stoull(b[1]), std::stoull(a[1]) + 1);
}

TEST_F(TransactionTest, AClockBefore1970WritesNothing) {
  ScopedFaults faults;
  faults->set_realtime(std::nullopt);
  EXPECT_EQ(run(), fail("IMPORT_FAILED", "import.io"));
  EXPECT_TRUE(names_in(fixture.operations_folder()).empty());
}

// Sizes and free space are checked before anything is written. A plan that passes them reaches
// its source, which here refuses, so the answer tells which check stopped it.
TEST_F(TransactionTest, SizeAndSpaceLimitsAreExactAndLeaveNothingBehind) {
  const AppError source_reached("IMPORT_IO", "import.io");
  const AppError limit("IMPORT_FAILED", "import.limit");
  const AppError no_space("IMPORT_FAILED", "import.noSpace");
  constexpr std::uint64_t k64GiB = 68'719'476'736;
  struct Case {
    const char* name;
    std::uint64_t new_size;  // split over new files of at most 8 GiB
    std::int64_t data_delta; // free bytes against the data volume's need
    std::int64_t root_delta; // and the installation volume's
    AppError want;
  };
  const Case cases[] = {
      {"sum of sizes exactly 64 GiB", k64GiB, 0, 0, source_reached},
      {"one byte more", k64GiB + 1, 0, 0, limit},
      {"data volume one byte short", 1000, -1, 0, no_space},
      {"installation volume one byte short", 1000, 0, -1, no_space},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.build();
    TransactionPlan plan = fixture.plan();
    plan.records.clear();
    for (std::uint64_t left = c.new_size; left > 0;) {
      const std::uint64_t size = std::min<std::uint64_t>(left, kJournalMaxFileSize);
      plan.records.push_back(Record{"WTF/big" + std::to_string(plan.records.size()) + ".bin", std::nullopt,
                                    std::string(64, 'a'), size, std::nullopt});
      left -= size;
    }
    const std::uint64_t data_need = 2 * c.new_size + kDataVolumeMarginBytes;
    const std::uint64_t root_need = 2 * c.new_size + kInstallationVolumeMarginBytes;
    services.file_system.available_space = [&](const std::string& path) -> Result<std::uint64_t> {
      return path == fixture.data ? data_need + c.data_delta : root_need + c.root_delta;
    };
    auto result = run_import_transaction(fixture.operations_folder(), plan, cancel, {},
                                         [](std::size_t, int) -> Result<void> { return fail("IMPORT_IO", "import.io"); },
                                         services);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    if (c.want != source_reached) {
      EXPECT_TRUE(names_in(fixture.operations_folder()).empty());
    }
  }
}

TEST_F(TransactionTest, AFailedSpaceQueryEndsWithItsError) {
  services.file_system.available_space = [](const std::string&) -> Result<std::uint64_t> {
    return std::unexpected(import_io_error(platform::OsError{EIO}));
  };
  EXPECT_EQ(run(), std::unexpected(import_io_error(platform::OsError{EIO})));
  EXPECT_TRUE(names_in(fixture.operations_folder()).empty());
}

// A game tree gone since the plan was made: a changed installation, refused before an
// operation folder is made, and nothing in the installation touched.
TEST_F(TransactionTest, AGameTreeGoneSinceThePlanIsAChangeAndMakesNothing) {
  for (const char* tree : {"WTF", "Interface", "Interface/AddOns"}) {
    SCOPED_TRACE(tree);
    fixture.build();
    fs::remove_all(fixture.root + "/" + tree);
    const testing::Tree before = testing::read_tree(fixture.root);
    EXPECT_EQ(run(), fail("IMPORT_FAILED", "import.changed"));
    EXPECT_TRUE(names_in(fixture.operations_folder()).empty());
    EXPECT_EQ(testing::read_tree(fixture.root), before);
  }
}

// Records and folders that the journal's rules refuse are a collision, told before anything is
// made: no operation folder is left to preserve.
TEST_F(TransactionTest, AJournalItsOwnRulesRefuseIsACollisionBeforeAnythingIsMade) {
  const std::string strasse = "WTF/Account/ACC/Kazzak/Stra\xC3\x9F" "e";
  const std::vector<std::vector<std::string>> cases = {
      {strasse + "/a.lua", "WTF/Account/ACC/Kazzak/STRASSE/b.lua"},  // two missing folders
      {"WTF/Account/ACC/Wei\xC3\x9F.lua", "WTF/Account/ACC/WEISS.lua"},  // two records
  };
  for (const std::vector<std::string>& paths : cases) {
    SCOPED_TRACE(paths.front());
    fixture.build();
    TransactionPlan plan = fixture.plan();
    for (const std::string& path : paths) {
      plan.records.push_back(Record{path, std::nullopt, testing::digest_of("x"), 1, std::nullopt});
    }
    EXPECT_EQ(run(plan), fail("IMPORT_FAILED", "import.mappingCollision"));
    EXPECT_TRUE(names_in(fixture.operations_folder()).empty());
    EXPECT_EQ(testing::read_tree(fixture.root), fixture.original);
  }
}

TEST_F(TransactionTest, AFailedFirstJournalRemovesTheEmptyOperationFolder) {
  ScopedFaults faults;
  faults->fail_nth(Aim::call(Op::create_new_at, ".tmp*"), 1, ENOSPC);
  EXPECT_EQ(run(), fail("IMPORT_FAILED", "import.noSpace"));
  EXPECT_TRUE(names_in(fixture.operations_folder()).empty());
}

// A staging phase that fails leaves the installation untouched and a rolled-back journal: the
// result is the failure itself, not a roll-back.
TEST_F(TransactionTest, StagingFailuresRollBackWithoutTouchingTheInstallation) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    AppError want;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // The edited file's backup, a second name of it, is taken away again.
      {"target edited after the analysis",
       [&] { write_file(fixture.root + "/WTF/Account/ACC/macros-cache.txt", "edited\n"); },
       AppError("IMPORT_FAILED", "import.changed"),
       {"0.backup", "journal.json"}},
      {"cancelled", [&] { cancel.cancel(); }, AppError("CANCELLED", "export.cancelled"), {"journal.json"}},
      {"a game client runs at the end of staging", [&] { probe.set_default_installation(kRunning); },
       AppError("IMPORT_FAILED", "import.running"),
       {"0.backup", "2.backup", "journal.json"}},
      {"undeterminable game client", [&] { probe.set_default_installation(ProcessStatus::unknown); },
       AppError("IMPORT_FAILED", "import.processUnknown"),
       {"0.backup", "2.backup", "journal.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.build();
    cancel = CancelFlag();
    probe.set_default_installation(kNotRunning);
    c.arrange();
    const testing::Tree before = read_tree(fixture.root);
    EXPECT_EQ(run(), std::unexpected(c.want));
    EXPECT_EQ(journal().status, journal_status::rolled_back);
    EXPECT_EQ(read_tree(fixture.root), before);
    EXPECT_EQ(operation_files(), c.kept);
  }
}

TEST_F(TransactionTest, AGameClientStartedAfterCommittingLeavesThePendingJournal) {
  SequenceProbe sequence({kNotRunning, kRunning});
  services.probe = &sequence;
  EXPECT_EQ(run(), fail("IMPORT_FAILED", "import.running"));
  EXPECT_EQ(journal().status, journal_status::committing);
  expect_tree(fixture.original);
  // Everything stays for the recovery.
  EXPECT_EQ(operation_files(),
            (std::vector<std::string>{"0.backup", "0.stage", "1.stage", "2.backup", "2.stage", "journal.json"}));
  auto pending = pending_operations(fixture.data);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u);
}

TEST_F(ReadOnlyTargetTest, AFailedCommitIsRolledBackAtOnce) {
  ScopedFaults faults;
  faults->skip_sleeps();
  auto result = run();
  // Replacing a read-only file is refused as access denied, after every retry.
  EXPECT_EQ(result, std::unexpected(AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context("import.io")));
  EXPECT_EQ(faults->sleeps().size(), 7u);
  expect_tree(fixture.original);
  EXPECT_EQ(journal().status, journal_status::rolled_back);
  EXPECT_EQ(operation_files(), (std::vector<std::string>{"0.backup", "2.backup", "3.backup", "journal.json"}));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.back(), (Report{"import.rollingBack", 0, 4, false}));
  auto pending = pending_operations(fixture.data);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_F(TransactionTest, AFailedCompleteWriteRollsEveryFileBack) {
  ScopedFaults faults;
  // preparing, ready, committing, complete.
  faults->fail_nth(Aim::call(Op::rename_at, "journal.json"), 4, EIO);
  EXPECT_EQ(run(), std::unexpected(AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context("import.io")));
  expect_tree(fixture.original);
  EXPECT_EQ(journal().status, journal_status::rolled_back);
}

TEST_F(TransactionTest, AGameClientStartedDuringTheCommitLeavesItPendingForRecovery) {
  expect_stopped_by_a_client_started_at(1);
}

// The folders of `directories` are created in the commit phase; one that appeared meanwhile is
// used as it is, one that vanished and was never listed stops the commit.
TEST_F(TransactionTest, MissingFoldersAreCreatedOnlyWhenTheJournalListsThem) {
  {
    SCOPED_TRACE("a listed folder made by someone else meanwhile");
    services.file_system.before_apply = [&](std::size_t n) -> Result<void> {
      if (n == 1) testing::make_dirs(fixture.root + "/WTF/Account/ACC/Realm");
      return {};
    };
    ASSERT_TRUE(run());
    expect_tree(fixture.imported);
  }
  {
    SCOPED_TRACE("an unlisted folder removed meanwhile");
    fixture.build();
    TransactionPlan plan = fixture.plan();
    plan.records.resize(1);
    plan.records[0] = Record{"WTF/Account/ACC/SavedVariables/Added.lua", std::nullopt,
                             testing::digest_of("NewVariables = { 1, 2, 3 }\n"), 27, std::nullopt};
    services.file_system.before_apply = [&](std::size_t) -> Result<void> {
      fs::remove_all(fixture.root + "/WTF/Account/ACC/SavedVariables");
      return {};
    };
    auto result = run_import_transaction(
        fixture.operations_folder(), plan, cancel, {},
        [&](std::size_t, int fd) -> Result<void> {
          (void)platform::write_all(fd, fixture.files[1].new_content);
          return {};
        },
        services);
    EXPECT_EQ(result,
              std::unexpected(AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context("import.changed")));
    EXPECT_FALSE(fs::exists(fixture.root + "/WTF/Account/ACC/SavedVariables"));
  }
}

// A file the player edits once the commit has begun is read against the journal right before its
// own rename: it is never overwritten, whether the edit comes before any new content is written
// beside its target or after the first target was replaced. Holding neither the content before
// nor the one imported, it stops the roll-back too, which changes nothing and leaves the
// operation pending for the player to look at.
TEST_F(TransactionTest, AFileEditedDuringTheCommitIsNeverOverwritten) {
  const std::string edit = "edited by the player during the import\n";
  struct Case {
    const char* name;
    bool in_the_first_hook;  // else right before the first target is replaced
  };
  for (const Case c : {Case{"in the first record's hook", true}, Case{"before the first replacement", false}}) {
    SCOPED_TRACE(c.name);
    fixture.build();
    const std::string edited = fixture.root + "/" + fixture.files[2].path;
    ASSERT_TRUE(fixture.files[2].old_content);
    ScopedFaults faults;
    services.file_system.before_apply = [&](std::size_t n) -> Result<void> {
      if (c.in_the_first_hook && n == 0) write_file(edited, edit);
      return {};
    };
    if (!c.in_the_first_hook) {
      faults->before(Aim::rename_of(Op::rename_at, std::string(kReplacementPrefix) + "*"), 1,
                     [&] { write_file(edited, edit); });
    }
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "IMPORT_FAILED");
    EXPECT_EQ(result.error().message_key(), "import.recoveryRequired");
    EXPECT_EQ(testing::read_file(edited), edit);
    EXPECT_EQ(journal().status, journal_status::committing);
    for (const std::string& name : names_in(fs::path(edited).parent_path().string())) {
      EXPECT_FALSE(name.starts_with(kReplacementPrefix)) << name;
    }
  }
}

// A new folder written in two letter cases is one folder to the game: the journal lists it once,
// under the spelling of the first record, and every record lands in it.
// Another program writes a file under another spelling of a new file's name once the commit has
// looked that folder through: the verification sees the two names the game takes for one, and
// the roll-back takes the new file away and keeps the other program's.
TEST_F(TransactionTest, AnotherSpellingOfANewFileMadeDuringTheCommitRollsItBack) {
  fixture.build();
  const std::string folder = fixture.root + "/WTF/Account/ACC/Realm/Char/SavedVariables";
  ScopedFaults faults;
  faults->before(Aim::rename_of(Op::rename_no_replace_at, std::string(kReplacementPrefix) + "*"), 1,
                 [&] { write_file(folder + "/NEW.lua", "the other program's"); });
  EXPECT_EQ(run(), std::unexpected(AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context("import.verifyFailed")));
  EXPECT_EQ(testing::read_file(folder + "/NEW.lua"), "the other program's");
  EXPECT_FALSE(fs::exists(folder + "/New.lua"));
  EXPECT_EQ(journal().status, journal_status::rolled_back);
}

TEST_F(TransactionTest, OneNewFolderSpelledInTwoCasesIsListedAndMadeOnce) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"WTF/Account/ACC/silvermoon/Morwen/AddOns.txt", "Morwen\n"},
      {"WTF/Account/ACC/Silvermoon/Aria/AddOns.txt", "Aria\n"},
      {"WTF/Account/ACC/SILVERMOON/Aria/SavedVariables/Foo.lua", "Foo = 1\n"},
      {"Interface/AddOns/Foo/Foo.toc", "## Title: Foo\n"},
      {"Interface/AddOns/foo/Bar.lua", "-- bar\n"},
  };
  TransactionPlan plan = fixture.plan();
  plan.records.clear();
  for (const auto& [path, content] : files) {
    plan.records.push_back(Record{path, std::nullopt, testing::digest_of(content), content.size(), std::nullopt});
  }
  auto result = run_import_transaction(
      fixture.operations_folder(), plan, cancel, {},
      [&](std::size_t n, int fd) -> Result<void> {
        (void)platform::write_all(fd, files.at(n).second);
        return {};
      },
      services);
  ASSERT_TRUE(result) << result.error().diagnostic();
  EXPECT_EQ(journal().directories,
            (std::vector<std::string>{"Interface/AddOns/Foo", "WTF/Account/ACC/silvermoon",
                                      "WTF/Account/ACC/silvermoon/Aria", "WTF/Account/ACC/silvermoon/Aria/SavedVariables",
                                      "WTF/Account/ACC/silvermoon/Morwen"}));
  testing::Tree want = fixture.original;
  for (const char* folder : {"Interface/AddOns/Foo", "WTF/Account/ACC/silvermoon", "WTF/Account/ACC/silvermoon/Aria",
                             "WTF/Account/ACC/silvermoon/Aria/SavedVariables", "WTF/Account/ACC/silvermoon/Morwen"}) {
    want[folder] = testing::TreeEntry{true, "", 0755 & ~0022u};
  }
  want["WTF/Account/ACC/silvermoon/Morwen/AddOns.txt"] = {false, "Morwen\n", 0644};
  want["WTF/Account/ACC/silvermoon/Aria/AddOns.txt"] = {false, "Aria\n", 0644};
  want["WTF/Account/ACC/silvermoon/Aria/SavedVariables/Foo.lua"] = {false, "Foo = 1\n", 0644};
  want["Interface/AddOns/Foo/Foo.toc"] = {false, "## Title: Foo\n", 0644};
  want["Interface/AddOns/Foo/Bar.lua"] = {false, "-- bar\n", 0644};
  expect_tree(want);
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

// A prefix moved to another disk and linked back: the installation is reached through a link
// above its root, base/home/Games -> base/disk.
struct LinkedPrefixRun {
  explicit LinkedPrefixRun(const TempDir& dir) : fixture(dir / "disk/game", dir / "data", false) {
    fixture.build();
    fs::create_directories(dir / "home");
    fs::create_symlink(dir / "disk", dir / "home/Games");
    services.probe = &probe;
    plan = fixture.plan();
    plan.root = dir / "home/Games/game";
  }
  Result<ApplyResult> run() {
    return run_import_transaction(fixture.operations_folder(), plan, CancelFlag(), {}, fixture.source(), services);
  }

  testing::TransactionFixture fixture;
  testing::FakeSystemProbe probe;
  TransactionServices services;
  TransactionPlan plan;
};

// The transaction works on the real folder; the journal keeps the path given.
TEST(LinkedPrefixTransactionTest, AnInstallationBehindALinkAboveItsRootIsImportedAndRolledBack) {
  TempDir dir;
  LinkedPrefixRun linked(dir);
  auto result = linked.run();
  ASSERT_TRUE(result) << result.error().diagnostic();
  const testing::TransactionFixture& fixture = linked.fixture;
  EXPECT_EQ(read_tree(fixture.root), fixture.imported) << tree_difference(fixture.imported, read_tree(fixture.root));
  auto journal = load_journal(result->backup);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->root, linked.plan.root);

  // Its roll-back goes through the same link.
  Journal undo = *journal;
  ASSERT_TRUE(recover_transaction(result->backup, undo, linked.probe));
  EXPECT_EQ(read_tree(fixture.root), fixture.original) << tree_difference(fixture.original, read_tree(fixture.root));
}

// Below the root, a link is refused as before, and the error names the path below the root.
TEST(LinkedPrefixTransactionTest, ALinkBelowTheRootIsRefusedWithItsRelativePath) {
  TempDir dir;
  LinkedPrefixRun linked(dir);
  const std::string account = linked.fixture.root + "/WTF/Account";
  fs::create_directories(dir / "elsewhere");
  fs::rename(account, dir / "elsewhere/Account");
  fs::create_directory_symlink(dir / "elsewhere/Account", account);
  auto result = linked.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message_key(), "import.unsafePath");
  ASSERT_TRUE(result.error().context());
  EXPECT_TRUE(result.error().context()->starts_with("WTF/Account/")) << *result.error().context();
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

using testing::PlannedFile;

// Enough records for the transaction to share its per-record work among threads.
class ManyRecordsTest : public TransactionTest {
 protected:
  static constexpr std::size_t kAdded = 150;

  ManyRecordsTest() {
    fixture.add_files(testing::many_planned_files(kAdded));
    count = fixture.files.size();
  }

  // The fixture's writer, failing for the records of `failing` with an error that names them.
  SourceWriter failing_source(std::set<std::size_t> failing) {
    return [inner = fixture.source(), failing = std::move(failing)](std::size_t n, int fd) -> Result<void> {
      if (failing.contains(n)) return std::unexpected(AppError("IMPORT_FAILED", "import.io").with_context(std::to_string(n)));
      return inner(n, fd);
    };
  }
  Result<ApplyResult> run_with(const SourceWriter& source) { return run(fixture.plan(), source); }
  // The backup copies a successful staging of every record leaves.
  std::vector<std::string> all_backups() const {
    std::vector<std::string> names;
    for (std::size_t n = 0; n < fixture.files.size(); ++n) {
      if (fixture.files[n].old_content) names.push_back(std::to_string(n) + ".backup");
    }
    names.push_back("journal.json");
    std::sort(names.begin(), names.end());
    return names;
  }
  void expect_rolled_back_untouched(const testing::Tree& before) {
    EXPECT_EQ(journal().status, journal_status::rolled_back);
    EXPECT_EQ(read_tree(fixture.root), before) << tree_difference(before, read_tree(fixture.root));
    for (const std::string& name : operation_files()) {
      EXPECT_TRUE(name == "journal.json" || name.ends_with(".backup")) << name;
    }
  }

  std::size_t count = 0;
};

TEST_F(ManyRecordsTest, CompletesWithTheSameInstallationAndBackupsAsOneThreadWould) {
  std::vector<std::size_t> hooked;
  services.file_system.before_apply = [&](std::size_t n) -> Result<void> {
    hooked.push_back(n);
    return {};
  };
  auto result = run_with(fixture.source());
  ASSERT_TRUE(result) << result.error().diagnostic();
  expect_tree(fixture.imported);
  const Journal written = journal();
  EXPECT_EQ(written.status, journal_status::complete);
  EXPECT_EQ(written.records, fixture.plan().records);
  EXPECT_EQ(result->written, count);
  EXPECT_EQ(operation_files(), all_backups());
  EXPECT_TRUE(verify_backup_copies(result->backup, written, cancel, {}));

  // Each stage's counts only grow, never pass the total, and each phase reaches its end.
  std::map<std::string, std::uint64_t> last;
  for (const Report& r : reports) {
    EXPECT_EQ(r.total, count) << r.stage;
    EXPECT_LE(r.completed, r.total) << r.stage;
    EXPECT_GE(r.completed, last[r.stage]) << r.stage;
    last[r.stage] = r.completed;
  }
  if (platform::usable_processor_count() > 1) {
    EXPECT_EQ(last["import.staging"], count);
  }
  EXPECT_EQ(last["import.applying"], count - 1);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (Report{"import.verifying", count, count, false}));
  std::vector<std::size_t> every(count);
  std::iota(every.begin(), every.end(), 0);
  EXPECT_EQ(hooked, every);
}

// The commit writes the new contents beside their targets on a few threads; a failure there,
// or of the hook before a record, is the lowest record's, and nothing stays changed.
TEST_F(ManyRecordsTest, ACommitFailureGivesTheLowestFailingRecordsErrorAndRollsBack) {
  struct Case {
    const char* name;
    std::optional<std::size_t> folder_at;   // the staged copy replaced by a folder: import.unsafePath
    std::optional<std::size_t> altered_at;  // the staged copy's content altered: import.changed
    std::optional<std::size_t> refused_at;  // the hook refuses the record: import.io
    const char* want;
  };
  const Case cases[] = {
      {"a folder below an altered copy", 50, 100, std::nullopt, "import.unsafePath"},
      {"an altered copy below a folder", 100, 50, std::nullopt, "import.changed"},
      {"an altered copy below a refused record", std::nullopt, 100, 120, "import.changed"},
      {"a refused record below a folder", 100, std::nullopt, 30, "import.io"},
      {"both in the last records", 150, 140, std::nullopt, "import.changed"},
      {"a folder in the last records, an altered copy in the first", 140, 20, std::nullopt, "import.changed"},
      {"the last record refused", std::nullopt, std::nullopt, count - 1, "import.io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.build();
    services.file_system.before_apply = [&](std::size_t n) -> Result<void> {
      if (n == 0) {
        const std::string folder = fixture.operation_folder().value_or("");
        if (c.folder_at) {
          const std::string staged = folder + "/" + staged_copy_name(*c.folder_at);
          fs::remove(staged);
          fs::create_directory(staged);
        }
        if (c.altered_at) write_file(folder + "/" + staged_copy_name(*c.altered_at), "not what was staged");
      }
      if (c.refused_at == n) return fail("IMPORT_FAILED", "import.io");
      return {};
    };
    EXPECT_EQ(run_with(fixture.source()),
              std::unexpected(AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context(c.want)));
    EXPECT_EQ(journal().status, journal_status::rolled_back);
    expect_tree(fixture.original);
  }
}

// A client that starts while the new contents are written beside their targets is seen by the
// throttled check that the threads share; no target has been replaced yet.
TEST_F(ManyRecordsTest, AGameClientStartedDuringTheCommitStopsItBeforeAnyReplacement) {
  expect_stopped_by_a_client_started_at(100);
}

TEST_F(ManyRecordsTest, AStagingFailureGivesTheLowestFailingRecordsErrorAndRollsBack) {
  const std::set<std::size_t> cases[] = {{70}, {count - 1}, {1}, {40, 90, 130}, {120, 60, 61, 62, 150}};
  for (const std::set<std::size_t>& failing : cases) {
    SCOPED_TRACE(*failing.begin());
    fixture.build();
    const testing::Tree before = read_tree(fixture.root);
    EXPECT_EQ(run_with(failing_source(failing)),
              std::unexpected(AppError("IMPORT_FAILED", "import.io").with_context(std::to_string(*failing.begin()))));
    expect_rolled_back_untouched(before);
  }
}

TEST_F(ManyRecordsTest, CancellingWhileTheRecordsAreStagedRollsBack) {
  SourceWriter source = [inner = fixture.source(), this](std::size_t n, int fd) {
    if (n == 80) cancel.cancel();
    return inner(n, fd);
  };
  EXPECT_EQ(run_with(source), fail("CANCELLED", "export.cancelled"));
  expect_rolled_back_untouched(fixture.original);
}

// A target changed while other records are staged is found by the check after the staging.
TEST_F(ManyRecordsTest, ATargetChangedDuringStagingStopsTheImport) {
  const std::string edited = fixture.root + "/" + fixture.files[10].path;
  ASSERT_TRUE(fixture.files[10].old_content);
  SourceWriter source = [inner = fixture.source(), edited](std::size_t n, int fd) {
    if (n == 120) write_file(edited, "edited by the player\n");
    return inner(n, fd);
  };
  testing::Tree before = fixture.original;
  before[fixture.files[10].path].content = "edited by the player\n";
  EXPECT_EQ(run_with(source), fail("IMPORT_FAILED", "import.changed"));
  expect_rolled_back_untouched(before);
}

}  // namespace
}  // namespace varnwick
