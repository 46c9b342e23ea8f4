/*
 * Exercises the technical log through its public functions on temporary folders and checks both
 * the returned results and the bytes left on disk. A typical test plants a level or log file, runs
 * an append, a level change or a clear, and then reads the folder back through the loaders or as
 * raw text. Scoped fault objects set the clock or make one file operation fail while they live, so
 * follow-up calls that must succeed come after their block ends. The last tests swap the folder in
 * mid-write and rebuild it as a power cut would have left it.
 */
#include "engine/core/technical_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/file_io.h"
#include "tests/support/fault_injection.h"
#include "tests/support/flush_recorder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using platform::Op;
using testing::ScopedFaults;
using testing::TempDir;
using testing::names_in;

namespace fs = std::filesystem;

// The last six digits are just short of a full millisecond, so the expected 1700000000123 holds
// only if the conversion cuts off; rounding would give 1700000000124.
constexpr std::uint64_t kNow = 1'700'000'000'123'999'999ULL;  // ns; 1700000000123 ms

std::string log_path(const TempDir& dir) { return dir / kTechnicalLogFileName; }
std::string level_path(const TempDir& dir) { return dir / kLogLevelFileName; }
std::string lock_path(const TempDir& dir) { return dir / kTechnicalLogLockName; }

// Planted entries are failed exports while append_failed writes failed imports, so a test can tell
// a new entry from an old one by its operation alone.
Event entry(std::uint64_t created_ms, std::optional<std::string> code = std::nullopt,
            std::optional<std::uint64_t> duration = std::nullopt) {
  return Event{created_ms, OperationKind::export_archive, OperationOutcome::failed, duration, std::move(code)};
}

// Builds the file text without the append path, so a test can plant what an append would not
// write, such as 700 entries or a code that breaks the code rule.
std::string log_text(const std::vector<Event>& entries) {
  Json array = Json::array();
  for (const Event& e : entries) array.push_back(event_to_json(e));
  return array.dump();
}

// Each entry has its own time, 1000 plus its index, so an entry shifted or lost by the trimming
// shows up in a comparison: numbered(3) holds 1000, 1001 and 1002.
std::vector<Event> numbered(std::size_t count) {
  std::vector<Event> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(entry(1000 + i));
  return out;
}

// The ASSERT ends only this helper, not the calling test; it is there so that error() is not asked
// of a result that holds success.
void expect_storage_unavailable(const Result<void>& r, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage")) << what;
}

// A failed outcome passes every level except "off", so with no level file this append reaches the
// log. The duration is recorded only at "detailed".
Result<void> append_failed(const TempDir& dir, std::uint64_t duration = 7,
                           std::optional<std::string_view> code = "IMPORT_FAILED") {
  return append_technical_log(dir.path(), OperationKind::import_archive, OperationOutcome::failed, duration, code);
}

// --- level gate -------------------------------------------------------------------------

TEST(TechnicalLogTest, LevelGateTable) {
  struct Case {
    const char* level_file;  // nullptr: no level file
    OperationOutcome outcome;
    bool appended;
    std::optional<std::uint64_t> duration;  // recorded duration when appended
  };
  // The rows without a level file must match the "errors" rows, which pins the default. The
  // duration handed in is 0, so the "detailed" rows also prove that a zero is stored as a value
  // and not taken for an absent one.
  const Case cases[] = {
      {nullptr, OperationOutcome::succeeded, false, {}},
      {nullptr, OperationOutcome::cancelled, false, {}},
      {nullptr, OperationOutcome::failed, true, {}},
      {R"("off")", OperationOutcome::failed, false, {}},
      {R"("errors")", OperationOutcome::succeeded, false, {}},
      {R"("errors")", OperationOutcome::cancelled, false, {}},
      {R"("errors")", OperationOutcome::failed, true, {}},
      {R"("standard")", OperationOutcome::succeeded, true, {}},
      {R"("standard")", OperationOutcome::cancelled, true, {}},
      {R"("detailed")", OperationOutcome::succeeded, true, 0},
      {R"("detailed")", OperationOutcome::failed, true, 0},
  };
  for (const Case& c : cases) {
    std::string what = std::string(c.level_file ? c.level_file : "(none)") + " " +
                       std::string(to_text(c.outcome));
    TempDir dir;
    if (c.level_file) testing::write_file(level_path(dir), c.level_file);
    auto r = append_technical_log(dir.path(), OperationKind::scan, c.outcome, 0, std::nullopt);
    ASSERT_TRUE(r.has_value()) << what;
    EXPECT_TRUE(fs::exists(lock_path(dir))) << what << ": the lock comes before the level";
    auto loaded = load_technical_log(dir.path());
    ASSERT_TRUE(loaded.has_value()) << what;
    // The outer result says whether the log was readable, the inner optional whether the file
    // exists. An entry held back must therefore leave no file at all, not an empty array.
    ASSERT_EQ(loaded->has_value(), c.appended) << what;
    if (!c.appended) continue;
    ASSERT_EQ((*loaded)->size(), 1u) << what;
    EXPECT_EQ((*loaded)->front().outcome, c.outcome) << what;
    EXPECT_EQ((*loaded)->front().duration_ms, c.duration) << what;
  }
}

// The planted text would fail any append that parsed it, so success here shows that the level is
// decided before the log is opened.
TEST(TechnicalLogTest, HeldBackEntryNeverReadsTheLog) {
  // A damaged log does not fail an entry the level holds back.
  for (const char* level : {R"("off")", R"("errors")"}) {
    TempDir dir;
    testing::write_file(level_path(dir), level);
    testing::write_file(log_path(dir), "garbage");
    auto r = append_technical_log(dir.path(), OperationKind::scan, OperationOutcome::succeeded, 5, std::nullopt);
    EXPECT_TRUE(r.has_value()) << level;
    EXPECT_EQ(testing::read_file(log_path(dir)), "garbage") << level;
  }
}

TEST(TechnicalLogTest, WrittenFormIsCompactWithAllFiveKeysInOrder) {
  TempDir dir;
  ScopedFaults faults;
  // With the clock fixed, both entries carry the same known time and the whole file can be
  // compared as text.
  faults->set_realtime(kNow);
  testing::write_file(level_path(dir), R"("detailed")");
  ASSERT_TRUE(append_failed(dir, 12).has_value());
  ASSERT_TRUE(append_technical_log(dir.path(), OperationKind::delete_backup, OperationOutcome::cancelled, 0,
                                   "lower-case")
                  .has_value());
  // Comparing bytes and not parsed values pins the key order, the lack of white space and the
  // missing final newline. The second entry shows a duration of 0 kept as 0, and a code with small
  // letters and a hyphen turned into null.
  EXPECT_EQ(testing::read_file(log_path(dir)),
            R"([{"createdMs":1700000000123,"operation":"import","outcome":"failed","durationMs":12,)"
            R"("code":"IMPORT_FAILED"},{"createdMs":1700000000123,"operation":"delete_backup",)"
            R"("outcome":"cancelled","durationMs":0,"code":null}])");
}

// The code survives at "standard" and only the duration is lost, so the two optional fields are
// not dropped together.
TEST(TechnicalLogTest, StandardLevelDropsTheDurationHandedIn) {
  TempDir dir;
  testing::write_file(level_path(dir), R"("standard")");
  ASSERT_TRUE(append_failed(dir, 9999).has_value());
  auto loaded = load_technical_log(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->front().duration_ms, std::nullopt);
  EXPECT_EQ((*loaded)->front().code, "IMPORT_FAILED");
}

TEST(TechnicalLogTest, EveryKindAndOutcomeKeepsItsText) {
  TempDir dir;
  testing::write_file(level_path(dir), R"("standard")");
  // This array and the texts below are matched by index. A new kind needs a place in both, and the
  // count of 11 has to follow. Two texts are shorter than their enumerators: export_archive is
  // "export" and import_archive is "import".
  const OperationKind kinds[] = {
      OperationKind::scan,        OperationKind::export_archive, OperationKind::export_plan,
      OperationKind::import_archive, OperationKind::import_plan, OperationKind::recover,
      OperationKind::compare,     OperationKind::verify,         OperationKind::restore_plan,
      OperationKind::restore,     OperationKind::delete_backup,
  };
  const char* texts[] = {"scan",   "export",  "export_plan",  "import",  "import_plan",  "recover",
                         "compare", "verify", "restore_plan", "restore", "delete_backup"};
  for (OperationKind k : kinds) {
    ASSERT_TRUE(append_technical_log(dir.path(), k, OperationOutcome::cancelled, 1, std::nullopt));
  }
  Json file = Json::parse(testing::read_file(log_path(dir)));
  ASSERT_EQ(file.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(file[i]["operation"], texts[i]);
    EXPECT_EQ(file[i]["outcome"], "cancelled");
  }
  auto loaded = load_technical_log(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  // The first loop checked kind to text in the file; this one checks text back to kind through the
  // loader.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ((**loaded)[i].operation, kinds[i]);
}

TEST(TechnicalLogTest, ClockBefore1970FailsAndWritesNothing) {
  TempDir dir;
  testing::write_file(log_path(dir), "[]");
  ScopedFaults faults;
  // Stands for a clock that gives no usable time. The entry is a failure at the default level, so
  // it passes the level gate and the append has to fail on the time itself.
  faults->set_realtime(std::nullopt);
  expect_storage_unavailable(append_failed(dir), "clock before 1970");
  EXPECT_EQ(testing::read_file(log_path(dir)), "[]");
}

// --- code rule ---------------------------------------------------------------------------

TEST(TechnicalLogTest, CodeRuleTable) {
  struct Case {
    std::optional<std::string> code;
    bool kept;
  };
  // The length limit is tried on both sides, 64 bytes kept and 65 dropped. The last row passes an
  // explicit length of 3, because the string would otherwise end at the zero byte and be the valid
  // code "A".
  const Case cases[] = {
      {"IMPORT_FAILED", true},
      {std::string(64, 'A'), true},
      {"A", true},
      {"OS_5_9", true},
      {std::nullopt, false},
      {"", false},
      {std::string(65, 'A'), false},
      {"IMPORT_FAILEd", false},
      {"IMPORT-FAILED", false},
      {"IMPORT FAILED", false},
      {"errors.storage", false},
      {"/home/alice/WTF", false},
      {"\xC3\x89TAT", false},  // a non-ASCII letter
      {std::string("A\0B", 3), false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> in;
    // The view borrows from the table's string, which outlives the call. A missing code stays an
    // empty optional, so it is tested apart from the empty text.
    if (c.code) in = *c.code;
    auto out = check_log_code(in);
    EXPECT_EQ(out.has_value(), c.kept) << c.code.value_or("(none)");
    if (c.kept) {
      EXPECT_EQ(*out, *c.code);
    }
  }
}

// A bad code costs only the code: the append succeeds and the entry is stored. The raw file is
// searched as well, so the text may not turn up in any other field either.
TEST(TechnicalLogTest, AppendStoresARejectedCodeAsNull) {
  TempDir dir;
  ASSERT_TRUE(append_failed(dir, 0, "/home/alice/.wine").has_value());
  auto loaded = load_technical_log(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->front().code, std::nullopt);
  EXPECT_EQ(testing::read_file(log_path(dir)).find("alice"), std::string::npos);
}

// --- the 500-entry bound -----------------------------------------------------------------

TEST(TechnicalLogTest, AppendKeepsTheNewest500) {
  struct Case {
    std::size_t before;
    std::size_t kept_from_before;  // the newest this many of the old entries stay
  };
  // One place is needed for the new entry, so at most 499 old ones stay: 499 before gives 500 with
  // nothing dropped, 500 drops the oldest, and 600 drops 101.
  const Case cases[] = {{0, 0}, {498, 498}, {499, 499}, {500, 499}, {600, 499}};
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<Event> old = numbered(c.before);
    // With no old entries the file is left out altogether, so that row also covers an append that
    // creates the log.
    if (c.before > 0) testing::write_file(log_path(dir), log_text(old));
    ASSERT_TRUE(append_failed(dir).has_value()) << c.before;
    auto loaded = load_technical_log(dir.path());
    ASSERT_TRUE(loaded && *loaded) << c.before;
    const std::vector<Event>& now = **loaded;
    ASSERT_EQ(now.size(), c.kept_from_before + 1) << c.before;
    for (std::size_t i = 0; i < c.kept_from_before; ++i) {
      // The offset skips the dropped entries. For 600 before and 499 kept it is 101, so now[0]
      // must equal old[101], whose time is 1101.
      ASSERT_EQ(now[i], old[c.before - c.kept_from_before + i]) << c.before << " at " << i;
    }
    EXPECT_EQ(now.back().operation, OperationKind::import_archive) << c.before;
  }
}

// An append rewrites the whole file, so applying today's rules to loaded entries would alter
// history. The duration 77, the free-text codes and the time past the shown range must all
// survive.
TEST(TechnicalLogTest, OldEntriesAreWrittenBackUnchanged) {
  TempDir dir;
  // Entries that today's level and code rule would not produce, and one past the shown range.
  std::vector<Event> old = {entry(1, "not a code", 77), entry(kLatestShownCreatedMs + 1, std::string(65, 'Z'))};
  testing::write_file(log_path(dir), log_text(old));
  ASSERT_TRUE(append_failed(dir).has_value());
  auto loaded = load_technical_log(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->size(), 3u);
  EXPECT_EQ((**loaded)[0], old[0]);
  EXPECT_EQ((**loaded)[1], old[1]);
}

// --- reading rules -----------------------------------------------------------------------

TEST(TechnicalLogTest, ReadingRulesTable) {
  const std::string ok_entry = R"({"createdMs":5,"operation":"scan","outcome":"failed","durationMs":null,"code":null})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
    std::size_t entries;
  };
  // Reading is strict about structure, yet a code of any text is accepted here, since the code
  // rule is applied on append and in the view. The largest 64-bit value is read and the next one
  // refused, so numbers may neither wrap nor pass through floating point.
  const Case cases[] = {
      {"empty array", "[]", true, 0},
      {"white space around and between", " \t\r\n[ \n" + ok_entry + " ,\t" + ok_entry + "\r\n]\n ", true, 2},
      {"optional keys missing", R"([{"createdMs":5,"operation":"scan","outcome":"failed"}])", true, 1},
      {"largest createdMs and duration",
       R"([{"createdMs":18446744073709551615,"operation":"scan","outcome":"failed","durationMs":18446744073709551615}])",
       true, 1},
      {"any code text", R"([{"createdMs":5,"operation":"scan","outcome":"failed","code":"what ever"}])", true, 1},
      {"empty file", "", false, 0},
      {"only white space", " \n", false, 0},
      {"byte-order mark", "\xEF\xBB\xBF[]", false, 0},
      {"not an array", ok_entry, false, 0},
      {"array of a number", "[1]", false, 0},
      {"trailing data", "[]x", false, 0},
      {"two documents", "[][]", false, 0},
      {"extra key", R"([{"createdMs":5,"operation":"scan","outcome":"failed","path":"/x"}])", false, 0},
      {"duplicate key", R"([{"createdMs":5,"createdMs":6,"operation":"scan","outcome":"failed"}])", false, 0},
      {"createdMs missing", R"([{"operation":"scan","outcome":"failed"}])", false, 0},
      {"createdMs null", R"([{"createdMs":null,"operation":"scan","outcome":"failed"}])", false, 0},
      {"operation missing", R"([{"createdMs":5,"outcome":"failed"}])", false, 0},
      {"outcome missing", R"([{"createdMs":5,"operation":"scan"}])", false, 0},
      {"operation in capitals", R"([{"createdMs":5,"operation":"SCAN","outcome":"failed"}])", false, 0},
      {"unknown outcome", R"([{"createdMs":5,"operation":"scan","outcome":"ok"}])", false, 0},
      {"negative createdMs", R"([{"createdMs":-1,"operation":"scan","outcome":"failed"}])", false, 0},
      {"fractional createdMs", R"([{"createdMs":1.5,"operation":"scan","outcome":"failed"}])", false, 0},
      {"createdMs past 2^64-1", R"([{"createdMs":18446744073709551616,"operation":"scan","outcome":"failed"}])",
       false, 0},
      {"createdMs as text", R"([{"createdMs":"5","operation":"scan","outcome":"failed"}])", false, 0},
      {"negative duration", R"([{"createdMs":5,"operation":"scan","outcome":"failed","durationMs":-3}])", false, 0},
      {"code as number", R"([{"createdMs":5,"operation":"scan","outcome":"failed","code":5}])", false, 0},
      {"one bad entry among good ones", "[" + ok_entry + R"(,{"createdMs":5}])", false, 0},
      {"invalid UTF-8", "[{\"createdMs\":5,\"operation\":\"scan\",\"outcome\":\"failed\",\"code\":\"\xFF\"}]", false,
       0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_file(log_path(dir), c.text);
    auto loaded = load_technical_log(dir.path());
    ASSERT_EQ(loaded.has_value(), c.readable) << c.name;
    // The view must refuse the same texts as the loader; it may not fall back to an empty list or
    // to the entries that did parse.
    auto view = read_technical_log_view(dir.path());
    EXPECT_EQ(view.has_value(), c.readable) << c.name;
    if (c.readable) {
      ASSERT_TRUE(*loaded) << c.name;
      EXPECT_EQ((*loaded)->size(), c.entries) << c.name;
      continue;
    }
    EXPECT_EQ(loaded.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage")) << c.name;
    // An append has to load the old entries before it can rewrite them, so a damaged log stops it
    // and the damaged bytes stay in place.
    expect_storage_unavailable(append_failed(dir), c.name);
    EXPECT_EQ(testing::read_file(log_path(dir)), c.text) << c.name << ": never repaired";
  }
}

TEST(TechnicalLogTest, SizeCapEdges) {
  // A valid array padded with white space to exactly the cap is read; one byte more is not.
  for (std::uint64_t size : {kTechnicalLogReadCap, kTechnicalLogReadCap + 1}) {
    TempDir dir;
    std::string text = log_text(numbered(3));
    // White space after the array is valid, so the padding changes only the length and a refusal
    // can come from nothing but the size.
    text.append(static_cast<std::size_t>(size) - text.size(), ' ');
    testing::write_file(log_path(dir), text);
    // The quoted word takes 10 bytes, 8 letters and 2 quotes, so size minus 10 newlines brings the
    // level file to exactly the same length as the log.
    testing::write_file(level_path(dir), std::string(R"("detailed")") +
                                             std::string(static_cast<std::size_t>(size) - 10, '\n'));
    bool fits = size <= kTechnicalLogReadCap;
    auto loaded = load_technical_log(dir.path());
    EXPECT_EQ(loaded.has_value(), fits) << size;
    if (fits) {
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->size(), 3u);
    }
    auto level = load_log_level(dir.path());
    EXPECT_EQ(level.has_value(), fits) << size;
    if (fits) {
      EXPECT_EQ(*level, LogLevel::detailed);
    }
  }
}

// Matching is exact: a capital letter, an unknown word, a number and an array around a valid word
// are all refused, while white space around the word is accepted.
TEST(TechnicalLogTest, LevelFileReadingTable) {
  struct Case {
    std::string text;
    std::optional<LogLevel> level;  // nothing: unreadable
  };
  const Case cases[] = {
      {R"("off")", LogLevel::off},
      {R"("errors")", LogLevel::errors},
      {" \"standard\"\r\n", LogLevel::standard},
      {R"("detailed")", LogLevel::detailed},
      {R"("Detailed")", std::nullopt},
      {R"("verbose")", std::nullopt},
      {"3", std::nullopt},
      {R"(["off"])", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF\"off\"", std::nullopt},
      {R"("off" "off")", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_file(level_path(dir), c.text);
    auto level = load_log_level(dir.path());
    ASSERT_EQ(level.has_value(), c.level.has_value()) << c.text;
    if (c.level) {
      EXPECT_EQ(*level, c.level) << c.text;
    } else {
      EXPECT_FALSE(read_technical_log_view(dir.path()).has_value()) << c.text;
      // A damaged level file does not fall back to the default. The append fails before it creates
      // a log, although a failed outcome would be recorded at the default level.
      expect_storage_unavailable(append_failed(dir), c.text);
      EXPECT_FALSE(fs::exists(log_path(dir))) << c.text;
    }
  }
}

// A directory, a FIFO or a link in place of either file fails reads and appends at once.
TEST(TechnicalLogTest, OddlyShapedFilesFailWithoutHanging) {
  enum class Shape { directory, fifo, link_to_valid_file };
  for (const char* name : {kTechnicalLogFileName, kLogLevelFileName}) {
    for (Shape shape : {Shape::directory, Shape::fifo, Shape::link_to_valid_file}) {
      std::string what = std::string(name) + " shape " + std::to_string(static_cast<int>(shape));
      TempDir dir;
      TempDir elsewhere;
      std::string path = dir / name;
      switch (shape) {
        case Shape::directory: testing::make_dirs(path); break;
        // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain
        // blocking open would hang the test instead of failing it.
        case Shape::fifo: testing::make_fifo(path); break;
        case Shape::link_to_valid_file:
          // The link points at content that would load without error, so the failure can only come
          // from the link itself. The name is compared as text because comparing two const char
          // pointers would compare addresses.
          testing::write_file(elsewhere / "real", name == std::string(kLogLevelFileName) ? R"("detailed")" : "[]");
          testing::make_symlink(elsewhere / "real", path);
          break;
      }
      auto view = read_technical_log_view(dir.path());
      ASSERT_FALSE(view.has_value()) << what;
      EXPECT_EQ(view.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage")) << what;
      expect_storage_unavailable(append_failed(dir), what);
      // symlink_status looks at the link and not at its target, so this shows that the odd object
      // itself was left in place.
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << what;
    }
  }
}

// --- read view ---------------------------------------------------------------------------

TEST(TechnicalLogTest, ReadViewOfANewFolderIsEmptyAtLevelErrorsAndCreatesNothing) {
  TempDir dir;
  auto view = read_technical_log_view(dir.path());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->level, LogLevel::errors);
  EXPECT_TRUE(view->entries.empty());
  // Not even the lock file may appear, since reading takes no lock.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(TechnicalLogTest, ReadViewCutsOffFutureTimesThenKeepsTheLast500) {
  TempDir dir;
  // The three changed entries sit at the edges: 650 has the last time still shown, 651 the first
  // one hidden, and 699 has an early time at the end of the file, which shows that "newest" goes
  // by file position and not by createdMs.
  std::vector<Event> file = numbered(700);
  file[650] = entry(kLatestShownCreatedMs, "EDGE");
  file[651] = entry(kLatestShownCreatedMs + 1, "HIDDEN");
  file[699] = entry(42, "lower");
  testing::write_file(log_path(dir), log_text(file));
  testing::write_file(level_path(dir), R"("off")");
  const std::string before = testing::read_file(log_path(dir));

  auto view = read_technical_log_view(dir.path());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->level, LogLevel::off);
  // 699 entries are shown-able; the last 500 of them are entries 199..699 without 651.
  ASSERT_EQ(view->entries.size(), 500u);
  // Hiding has to come before trimming: 700 entries less one hidden leaves 699, so the first 199
  // are skipped. Trimming first would keep 200 to 699 and then lose 651, giving only 499 entries.
  EXPECT_EQ(view->entries.front(), file[199]);
  EXPECT_EQ(view->entries[650 - 199], file[650]);
  // Entry 650 sits at index 451. With 651 gone, the next index, 452, holds 652, and everything
  // after the gap has moved up by one.
  EXPECT_EQ(view->entries[651 - 199], file[652]);
  EXPECT_EQ(view->entries.back().created_ms, 42u);
  EXPECT_EQ(view->entries.back().code, std::nullopt);
  EXPECT_EQ(testing::read_file(log_path(dir)), before) << "the view changes nothing on disk";
}

// --- lock --------------------------------------------------------------------------------

TEST(TechnicalLogTest, HeldLockFailsWritersAtOnceAndChangesNothing) {
  TempDir dir;
  testing::write_file(log_path(dir), "[]");
  testing::write_file(level_path(dir), R"("standard")");
  {
    // The lock is held by this same process, so the writers below are refused only if the lock
    // belongs to the open handle; one owned by the process would let them in.
    auto held = lock_technical_log(dir.path());
    ASSERT_TRUE(held.has_value());
    expect_storage_unavailable(append_failed(dir), "append");
    expect_storage_unavailable(store_log_level(dir.path(), LogLevel::off), "level");
    expect_storage_unavailable(delete_technical_log(dir.path()), "clear");
    EXPECT_EQ(testing::read_file(log_path(dir)), "[]");
    EXPECT_EQ(testing::read_file(level_path(dir)), R"("standard")");
    // The reader takes no lock.
    EXPECT_TRUE(read_technical_log_view(dir.path()).has_value());
  }
  // The handle was destroyed at the end of the block above, which is all it takes to release the
  // lock; the lock file itself stays.
  EXPECT_TRUE(append_failed(dir).has_value()) << "the lock goes with its handle";
}

TEST(TechnicalLogTest, LockFileOfTheWrongShapeIsRefused) {
  for (int shape = 0; shape < 3; ++shape) {
    TempDir dir;
    TempDir elsewhere;
    if (shape == 0) testing::make_dirs(lock_path(dir));
    // The target is an ordinary empty file that could be locked, so this shape checks that the
    // link is not followed.
    if (shape == 1) {
      testing::write_file(elsewhere / "lock", "");
      testing::make_symlink(elsewhere / "lock", lock_path(dir));
    }
    if (shape == 2) testing::make_fifo(lock_path(dir));
    auto lock = lock_technical_log(dir.path());
    ASSERT_FALSE(lock.has_value()) << shape;
    EXPECT_EQ(lock.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage")) << shape;
  }
}

// Lock content has no use to the log, but planted text shows whether opening the file cuts it to
// zero length.
TEST(TechnicalLogTest, LockFileIsNeverTruncated) {
  TempDir dir;
  testing::write_file(lock_path(dir), "keep");
  ASSERT_TRUE(lock_technical_log(dir.path()).has_value());
  EXPECT_EQ(testing::read_file(lock_path(dir)), "keep");
}

TEST(TechnicalLogTest, UnsafeDataDirectoryGivesThePathGuardsError) {
  TempDir dir;
  testing::make_dirs(dir / "real");
  testing::make_symlink(dir / "real", dir / "link");
  // The path handed in is the link itself. Its target is a real folder, so only the check of the
  // path can refuse it, and that check's error must come through unchanged, not as the usual
  // storage error.
  const std::string below_link = dir / "link";
  auto view = read_technical_log_view(below_link);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error(), AppError("IMPORT_FAILED", "import.unsafePath"));
  auto append = append_technical_log(below_link, OperationKind::scan, OperationOutcome::failed, 0, std::nullopt);
  ASSERT_FALSE(append.has_value());
  EXPECT_EQ(append.error(), AppError("IMPORT_FAILED", "import.unsafePath"));
  EXPECT_TRUE(names_in(dir.path()).size() == 2u) << "nothing created through the link";
  // A lock file inside the real folder would mean that the link had been followed before the
  // check.
  EXPECT_FALSE(fs::exists(dir / (std::string("real/") + kTechnicalLogLockName)));

  // A missing folder is an error for the view, unlike a missing log file in an existing folder,
  // which reads as an empty log.
  auto missing = read_technical_log_view(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "IMPORT_FAILED");
  EXPECT_EQ(missing.error().message_key(), "import.io");
}

// --- failing disk ------------------------------------------------------------------------

struct WriteFault {
  Op op;
  int err;
};

// Lists the steps of replacing a file in their order: create the temporary file, write it, flush
// it, rename it over the old one, flush the folder. Each is paired with a full disk and an I/O
// error, which makes 10 cases.
std::vector<WriteFault> write_faults() {
  std::vector<WriteFault> out;
  for (Op op : {Op::create_new_at, Op::write, Op::fsync, Op::rename_at, Op::flush_directory}) {
    for (int err : {ENOSPC, EIO}) out.push_back({op, err});
  }
  return out;
}

TEST(TechnicalLogTest, FailingDiskLeavesThePreviousLogWhole) {
  for (const WriteFault& f : write_faults()) {
    std::string what = std::string(platform::op_name(f.op)) + " errno " + std::to_string(f.err);
    TempDir dir;
    // A full log makes a successful append drop the oldest entry too, so a half-done change could
    // show at either end of the file.
    const std::string before = log_text(numbered(500));
    testing::write_file(log_path(dir), before);
    auto files_before = names_in(dir.path());
    {
      ScopedFaults faults;
      faults->fail_nth(f.op, 1, f.err);
      expect_storage_unavailable(append_failed(dir), what);
      // Exactly one call means that the failed step was not tried again.
      EXPECT_EQ(faults->calls(f.op), 1) << what;
    }
    auto files_after = names_in(dir.path());
    // The lock file is created by the append and stays by design, so it is taken out before the
    // names are compared; anything else left over is a temporary file.
    files_after.erase(std::remove(files_after.begin(), files_after.end(), kTechnicalLogLockName), files_after.end());
    EXPECT_EQ(files_after, files_before) << what << ": no temporary file stays";
    auto loaded = load_technical_log(dir.path());
    ASSERT_TRUE(loaded && *loaded) << what;
    if (f.op == Op::flush_directory) {
      // The rename had happened: the file is the new one, whole.
      EXPECT_EQ((*loaded)->size(), 500u) << what;
      // The old and the new log both hold 500 entries, so the count cannot tell them apart; the
      // last entry's kind can.
      EXPECT_EQ((*loaded)->back().operation, OperationKind::import_archive) << what;
    } else {
      EXPECT_EQ(testing::read_file(log_path(dir)), before) << what;
    }
    // The disk is well again: the next append works.
    EXPECT_TRUE(append_failed(dir).has_value()) << what;
  }
}

TEST(TechnicalLogTest, FailingDiskLeavesThePreviousLevelFileWhole) {
  for (const WriteFault& f : write_faults()) {
    std::string what = std::string(platform::op_name(f.op)) + " errno " + std::to_string(f.err);
    TempDir dir;
    testing::write_file(level_path(dir), R"("standard")");
    {
      ScopedFaults faults;
      faults->fail_nth(f.op, 1, f.err);
      expect_storage_unavailable(store_log_level(dir.path(), LogLevel::detailed), what);
    }
    // The vectors are compared in order, and the names stand in byte order, where "-" comes before
    // ".".
    std::vector<std::string> expected = {kLogLevelFileName, kTechnicalLogLockName};
    EXPECT_EQ(names_in(dir.path()), expected) << what;
    auto level = load_log_level(dir.path());
    ASSERT_TRUE(level && *level) << what;
    // The folder flush comes after the rename. When it fails, the call reports an error although
    // the new level is already in place; a failure at any earlier step leaves the old level.
    EXPECT_EQ(**level, f.op == Op::flush_directory ? LogLevel::detailed : LogLevel::standard) << what;
  }
}

// --- level and clear ---------------------------------------------------------------------

TEST(TechnicalLogTest, StoreLogLevelWritesTheQuotedWordAndRepairsADamagedFile) {
  TempDir dir;
  // This text fails to load, so the store can succeed only by writing the new level without
  // reading the old one.
  testing::write_file(level_path(dir), "\xEF\xBB\xBF{broken");
  ASSERT_TRUE(store_log_level(dir.path(), LogLevel::detailed).has_value());
  EXPECT_EQ(testing::read_file(level_path(dir)), R"("detailed")");
  auto view = read_technical_log_view(dir.path());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->level, LogLevel::detailed);
}

TEST(TechnicalLogTest, DeleteRemovesOnlyTheLogAndRefusesAFolderOrLink) {
  {
    TempDir dir;
    EXPECT_TRUE(delete_technical_log(dir.path()).has_value()) << "no log is nothing to delete";
  }
  {
    TempDir dir;
    // Clearing does not parse the log, which makes it the way out when a damaged log blocks
    // appends.
    testing::write_file(log_path(dir), "damaged");
    testing::write_file(level_path(dir), R"("standard")");
    ASSERT_TRUE(delete_technical_log(dir.path()).has_value());
    std::vector<std::string> expected = {kLogLevelFileName, kTechnicalLogLockName};
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_TRUE(append_failed(dir).has_value()) << "appends work again";
  }
  {
    TempDir dir;
    testing::make_dirs(log_path(dir));
    expect_storage_unavailable(delete_technical_log(dir.path()), "directory");
    EXPECT_TRUE(fs::is_directory(log_path(dir)));
  }
  {
    TempDir dir;
    TempDir elsewhere;
    testing::write_file(elsewhere / "target", "[]");
    // A bare unlink would remove the link without complaint, so the refusal depends on the type
    // being checked first. Both the link and its target must stay.
    testing::make_symlink(elsewhere / "target", log_path(dir));
    expect_storage_unavailable(delete_technical_log(dir.path()), "link");
    EXPECT_TRUE(fs::is_symlink(log_path(dir)));
    EXPECT_EQ(testing::read_file(elsewhere / "target"), "[]");
  }
  {
    TempDir dir;
    testing::write_file(log_path(dir), "[]");
    ScopedFaults faults;
    faults->fail_nth(Op::unlink_at, 1, EIO);
    expect_storage_unavailable(delete_technical_log(dir.path()), "unlink fails");
    EXPECT_TRUE(fs::exists(log_path(dir)));
  }
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

using platform::Op;
using testing::Aim;
using testing::ScopedFaults;
using testing::TempDir;

TEST(TechnicalLogTest, ClearingFlushesTheFolderSoTheLogStaysGone) {
  TempDir dir;
  testing::write_file(dir / kTechnicalLogFileName, "[]");
  {
    ScopedFaults faults;
    ASSERT_TRUE(delete_technical_log(dir.path()).has_value());
    // The lock file is also created during this call, yet only one folder flush is counted: the
    // one that makes the removal durable.
    EXPECT_EQ(faults->calls(Op::flush_directory), 1);
  }
  testing::write_file(dir / kTechnicalLogFileName, "[]");
  ScopedFaults faults;
  // The flush follows the removal, so this error means that the removal may not last through a
  // power cut, not that the log is still there.
  faults->fail_nth(Op::flush_directory, 1, EIO);
  expect_storage_unavailable(delete_technical_log(dir.path()), "folder flush fails");
}

TEST(TechnicalLogTest, AnAppendStaysInTheFolderItCheckedWhenItsPathIsSwapped) {
  TempDir tmp;
  // "standard" is needed because the append below records a success. At the default level nothing
  // would be written, no temporary file created and the swap would not happen.
  testing::write_file(tmp / (std::string("data/") + kLogLevelFileName), R"("standard")");
  testing::make_dirs(tmp / "decoy");
  {
    ScopedFaults faults;
    // The swap runs just before the temporary file is created, when the folder has been checked
    // and locked. From then on the old path leads to the decoy, and only the held handle still
    // leads to the real folder.
    faults->before(Aim::call(Op::create_new_at, "*.tmp"), 1, [&] {
      std::filesystem::rename(tmp / "data", tmp / "moved");
      testing::make_symlink(tmp / "decoy", tmp / "data");
    });
    ASSERT_TRUE(append_technical_log(tmp / "data", OperationKind::scan, OperationOutcome::succeeded, 1, std::nullopt)
                    .has_value());
  }
  EXPECT_TRUE(testing::names_in(tmp / "decoy").empty());
  // The entry has to be in the renamed folder. Opening the path again for any write would have put
  // a file into the decoy.
  auto loaded = load_technical_log(tmp / "moved");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->size(), 1u);
}

}  // namespace
}  // namespace varnwick

namespace varnwick {
namespace {

using platform::Op;
using testing::FlushRecorder;
using testing::ScopedPlan;
using testing::TempDir;

TEST(TechnicalLogTest, APowerCutAtAnyStepOfALevelChangeLeavesTheOldOrTheNewLevel) {
  TempDir dir;
  testing::write_file(dir / kLogLevelFileName, R"("standard")");
  // Created after the old level file is written, so that the recorded starting state contains
  // "standard".
  FlushRecorder recorder(dir.path());
  {
    ScopedPlan installed(recorder);
    ASSERT_TRUE(store_log_level(dir.path(), LogLevel::off).has_value());
    ASSERT_TRUE(store_log_level(dir.path(), LogLevel::detailed).has_value());
  }
  const auto renames = recorder.indices_of(Op::rename_at);
  ASSERT_EQ(renames.size(), 2u);
  // A rename lasts through a power cut only once its folder is flushed, so that flush must come
  // before any change in another place.
  for (std::size_t i : renames) EXPECT_TRUE(recorder.flushed_before_next_change_elsewhere(i)) << i;
  const std::size_t steps = recorder.events().size();
  std::vector<std::string> seen;
  // The bound is inclusive: step 0 is the state before any operation and the last step the state
  // after all of them, one state more than there are events.
  for (std::size_t step = 0; step <= steps; ++step) {
    SCOPED_TRACE("power cut after step " + std::to_string(step));
    TempDir cut;
    recorder.build_power_cut_state(step, cut.path());
    auto level = load_log_level(cut.path());
    ASSERT_TRUE(level && *level);
    std::string text(to_text(**level));
    // Only changes are kept, so a run such as standard, standard, off, detailed shrinks to three
    // words. A later cut that brought back an older level would add a fourth and fail the
    // comparison below.
    if (seen.empty() || seen.back() != text) seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"standard", "off", "detailed"}));
}

TEST(TechnicalLogTest, APowerCutAfterAClearNeverBringsTheLogBack) {
  TempDir dir;
  testing::write_file(dir / kTechnicalLogFileName, "[]");
  FlushRecorder recorder(dir.path());
  {
    ScopedPlan installed(recorder);
    ASSERT_TRUE(delete_technical_log(dir.path()).has_value());
  }
  TempDir cut;
  // Cuts the power right after the clear reported success. Without the folder flush the name could
  // still be on the disk.
  recorder.build_power_cut_state(recorder.events().size(), cut.path());
  EXPECT_FALSE(std::filesystem::exists(cut / kTechnicalLogFileName));
  TempDir early;
  // Shows that the log is there in the starting state, so its absence above comes from the clear
  // and not from a recorder that missed the file.
  recorder.build_power_cut_state(0, early.path());
  EXPECT_TRUE(std::filesystem::exists(early / kTechnicalLogFileName));
}

}  // namespace
}  // namespace varnwick
