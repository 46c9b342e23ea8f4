/*
 * Checks journal parsing and loading by starting from one valid journal and changing it. Most
 * parse cases edit the Json from valid_journal, dump it and compare the outcome with an expected
 * journal or error; one test instead edits the dumped text, to compare the direct read with the
 * full decoding. The load tests put such a text into a temporary operation folder named by kId,
 * then alter the file system or inject faults. Since kId is both folder name and id, the two must
 * change together.
 */
#include "engine/importing/transaction/journal_reader.h"

#include "engine/importing/transaction/journal_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/importing/transaction/journal_writer.h"
#include "tests/support/fault_injection.h"
#include "tests/support/temp_dir.h"
#include "tests/support/expected_errors.h"

namespace varnwick {
namespace {

namespace fs = std::filesystem;
using testing::make_dirs;
using testing::make_fifo;
using testing::make_symlink;
using testing::ScopedFaults;
using testing::TempDir;
using testing::write_file;

// Repeated as a literal in valid_journal; parsing refuses a journal whose id differs from the
// folder name passed in.
const std::string kId = "1700000000000-42-0";
// Parentheses matter: this is 64 copies of 'a', a well-formed digest, where braces would make a
// string of two characters.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A journal that passes every check: one changed file, one new file in a new folder.
Json valid_journal() {
  // The parts depend on one another: "WTF/Account/NEW" may be listed only because the second
  // record lies in it, and null for "before" needs null for "originalSize". A test that changes
  // one part may have to change the other to break just the rule it means to. The order of the
  // members matters as well, for the array and written form tests.
  return Json::parse(R"({
    "version": 1, "id": "1700000000000-42-0", "createdMs": 1700000000000,
    "root": "/games/wow/_retail_", "archiveHash": ")" + kHashA + R"(", "status": "committing",
    "records": [
      {"path": "WTF/Config.wtf", "before": ")" + kHashA + R"(", "after": ")" + kHashB + R"(",
       "size": 10, "originalSize": 7},
      {"path": "WTF/Account/NEW/x.lua", "before": null, "after": ")" + kHashB + R"(", "size": 3,
       "originalSize": null}
    ],
    "directories": ["WTF/Account/NEW"],
    "kind": "import", "backupDeleted": false, "backupPurged": false, "recoveredMs": null
  })");
}

// dump() without arguments adds no white space, so an otherwise unchanged journal takes the direct
// read, while one with keys missing or added falls through to the full decoding.
Result<Journal> parse(const Json& journal) { return parse_journal(journal.dump(), kId); }

using testing::kRecoveryInvalid;
using testing::kInvalidArchive;

TEST(ParseJournal, ReadsEveryField) {
  auto journal = parse(valid_journal());
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a journal.
  ASSERT_TRUE(journal) << journal.error().diagnostic();
  EXPECT_EQ(journal->version, 1u);
  EXPECT_EQ(journal->id, kId);
  EXPECT_EQ(journal->created_ms, 1700000000000u);
  EXPECT_EQ(journal->root, "/games/wow/_retail_");
  EXPECT_EQ(journal->status, "committing");
  ASSERT_EQ(journal->records.size(), 2u);
  // Compares whole records, so a value stored in the wrong member of Record fails here even when
  // each value was read.
  EXPECT_EQ(journal->records[0], (Record{"WTF/Config.wtf", kHashA, kHashB, 10, 7}));
  EXPECT_EQ(journal->records[1], (Record{"WTF/Account/NEW/x.lua", std::nullopt, kHashB, 3, std::nullopt}));
  EXPECT_EQ(journal->directories, std::vector<std::string>{"WTF/Account/NEW"});
  EXPECT_EQ(journal->kind, JournalKind::import);
  EXPECT_TRUE(journal->is_pending());
}

// The form the writer gives a journal is read without a document of the text; any other form of
// the same members goes through the full decoding. Both must answer alike, errors included.
TEST(ParseJournal, TheWrittenFormReadsAsAnyOtherForm) {
  const std::string written = valid_journal().dump();
  auto journal = parse(valid_journal());
  ASSERT_TRUE(journal);
  // Guards the test itself. If the writer's form differed from this text, `direct` would also come
  // from the full decoding and the comparisons below would prove nothing.
  ASSERT_EQ(written, *journal_text(*journal)) << "the test's text is in the written form";
  struct Case {
    const char* name;
    std::string text;  // in the written form, or nearly
  };
  // Replaces the first occurrence only, so a pattern must be specific: "size":3 matches the second
  // record because the first has "size":10. The check on `at` reports a pattern that is no longer
  // there, which would otherwise leave a case testing the unchanged text.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = written;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // No expected outcome is given, because the two readings are compared with each other. Some
  // cases parse in the direct read and then break a rule, others are turned away by it or by the
  // comparison with the writer's text.
  const std::vector<Case> cases = {
      {"valid", written},
      {"a record inside another", with("WTF/Account/NEW/x.lua", "WTF/Config.wtf/x.lua")},
      {"records equal once upper-cased", with("WTF/Account/NEW/x.lua", "WTF/CONFIG.WTF")},
      {"a path outside the rules", with("WTF/Account/NEW/x.lua", "WTF/../x.lua")},
      {"a folder listed twice", with("[\"WTF/Account/NEW\"]", "[\"WTF/Account/NEW\",\"WTF/account/new\"]")},
      {"invalid UTF-8 in a path", with("NEW/x.lua", "NEW/\xff.lua")},
      {"a control character in a path", with("NEW/x.lua", "NEW/\x01.lua")},
      {"an escaped character", with("NEW/x.lua", "NEW/\\u0078.lua")},
      {"a number with a leading zero", with("\"size\":3", "\"size\":03")},
      {"a number past 64 bits", with("\"size\":3", "\"size\":18446744073709551616")},
      {"white space at the end", written + "\n"},
      {"a member more", with("\"recoveredMs\":null}", "\"recoveredMs\":null,\"x\":1}")},
      {"an unknown status", with("committing", "committed")},
      {"an unknown kind", with("\"kind\":\"import\"", "\"kind\":\"export\"")},
      {"cut short", written.substr(0, written.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Journal> direct = parse_journal(c.text, kId);
    // The same text with a space after its first brace is never in the written form.
    std::string spaced = c.text;
    // Gives `{ "version"`, which fails the very first literal of the direct read. The space is
    // harmless to JSON, so this reading differs from the first in its route alone.
    spaced.insert(1, " ");
    const Result<Journal> decoded = parse_journal(spaced, kId);
    EXPECT_EQ(direct.has_value(), decoded.has_value());
    if (direct && decoded) {
      EXPECT_EQ(*direct, *decoded);
    }
    if (!direct && !decoded) {
      // Comparing the errors matters as well as the refusal: "WTF/../x.lua" must give the path
      // rule's error on both routes, not the general one.
      EXPECT_EQ(direct.error(), decoded.error());
    }
  }
}

TEST(ParseJournal, AbsentOptionalKeysTakeTheirDefaults) {
  Json j = valid_journal();
  // These are the four members that an array journal may leave off; the other eight have no
  // default and must be present.
  for (const char* key : {"kind", "backupDeleted", "backupPurged", "recoveredMs"}) j.erase(key);
  // A new file: no `before`, no `originalSize`.
  j["records"][1].erase("before");
  // Both keys go together, since a record with just one of them breaks the rule that ties the
  // original size to `before`.
  j["records"][1].erase("originalSize");
  // A deleted file (restores only): no `after`, nothing written.
  j["records"][0].erase("after");
  // Needed because a record without `after` must have size 0; the original 10 would be refused.
  // Its `before` stays, as a deleted file must have existed.
  j["records"][0]["size"] = 0;
  auto journal = parse(j);
  ASSERT_TRUE(journal) << journal.error().diagnostic();
  EXPECT_EQ(journal->kind, JournalKind::import);
  EXPECT_FALSE(journal->backup_deleted);
  EXPECT_FALSE(journal->backup_purged);
  EXPECT_FALSE(journal->recovered_ms.has_value());
  EXPECT_FALSE(journal->records[0].after.has_value());
  EXPECT_FALSE(journal->records[1].before.has_value());
  EXPECT_FALSE(journal->records[1].original_size.has_value());
}

TEST(ParseJournal, ArrayFormsReadLikeObjects) {
  Json object = valid_journal();
  Json array = Json::array();
  // The array form has no keys, so this relies on the items coming in the order in which
  // valid_journal writes them. Records are converted too, so both levels are read by position.
  for (const auto& [key, value] : object.items()) {
    if (key != "records") {
      array.push_back(value);
      continue;
    }
    Json records = Json::array();
    for (const Json& record : value) {
      Json r = Json::array();
      for (const auto& [_, field] : record.items()) r.push_back(field);
      records.push_back(r);
    }
    array.push_back(records);
  }
  auto from_object = parse(object);
  auto from_array = parse(array);
  ASSERT_TRUE(from_array) << from_array.error().diagnostic();
  // The object form is the reference: equality shows that no value moved to a neighbouring member.
  EXPECT_EQ(*from_array, *from_object);

  // The last four journal values may be left off; a record needs all five.
  Json short_array(array.begin(), array.begin() + 8);
  // Eight values end with "directories", the last required one, so this is the shortest journal
  // array accepted.
  EXPECT_TRUE(parse(short_array));
  // Seven values leave out "directories", which has no default.
  Json too_short(array.begin(), array.begin() + 7);
  EXPECT_FALSE(parse(too_short));
  Json too_long = array;
  // A thirteenth value is refused even though it is null, as there is no member for it to belong
  // to.
  too_long.push_back(nullptr);
  EXPECT_FALSE(parse(too_long));
  Json short_record = array;
  // Index 6 is the records array and 4 is "originalSize" of the first record. Unlike a record
  // object, a record array cannot leave it off.
  short_record[6][0].erase(4);
  EXPECT_FALSE(parse(short_record));
}

TEST(ParseJournal, KindForms) {
  // An expected kind of none stands for a refusal. The object form must have exactly one key, with
  // null as its value, so a value of 1 or a second key fails.
  const std::vector<std::pair<Json, std::optional<JournalKind>>> cases = {
      {"restore", JournalKind::restore},
      {Json::parse(R"({"restore":null})"), JournalKind::restore},
      {Json::parse(R"({"import":null})"), JournalKind::import},
      {"Restore", std::nullopt},
      {nullptr, std::nullopt},
      {Json::parse(R"({"restore":1})"), std::nullopt},
      {Json::parse(R"({"restore":null,"import":null})"), std::nullopt},
      {Json::parse(R"({"undo":null})"), std::nullopt},
      {1, std::nullopt},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(kind.dump());
    Json j = valid_journal();
    // Sets the key even for the null case, which is therefore present and refused. An absent kind
    // is another matter and takes the default.
    j["kind"] = kind;
    auto journal = parse(j);
    if (expected) {
      ASSERT_TRUE(journal);
      EXPECT_EQ(journal->kind, *expected);
    } else {
      ASSERT_FALSE(journal);
      EXPECT_EQ(journal.error(), kRecoveryInvalid);
    }
  }
}

TEST(ParseJournal, RefusesEveryBrokenRule) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the valid journal, so a case cannot affect the next one.
    std::function<void(Json&)> change;
    AppError error;
  };
  const std::string max_time = "8640000000000000";
  // A case is meant to break one rule and leave the others intact, which is why some changes touch
  // several members. kInvalidArchive is expected where the path check refuses a record or
  // directory, kRecoveryInvalid elsewhere.
  const std::vector<Case> cases = {
      {"extra key", [](Json& j) { j["extra"] = 1; }, kRecoveryInvalid},
      {"extra record key", [](Json& j) { j["records"][0]["mode"] = 1; }, kRecoveryInvalid},
      {"missing id", [](Json& j) { j.erase("id"); }, kRecoveryInvalid},
      {"missing directories", [](Json& j) { j.erase("directories"); }, kRecoveryInvalid},
      {"missing record size", [](Json& j) { j["records"][0].erase("size"); }, kRecoveryInvalid},
      {"version 2", [](Json& j) { j["version"] = 2; }, kRecoveryInvalid},
      {"version over u32", [](Json& j) { j["version"] = 4294967297ULL; }, kRecoveryInvalid},
      {"version as text", [](Json& j) { j["version"] = "1"; }, kRecoveryInvalid},
      {"negative size", [](Json& j) { j["records"][0]["size"] = -1; }, kRecoveryInvalid},
      {"fractional size", [](Json& j) { j["records"][0]["size"] = 10.0; }, kRecoveryInvalid},
      {"createdMs over limit", [](Json& j) { j["createdMs"] = 8640000000000001ULL; }, kRecoveryInvalid},
      {"recoveredMs over limit",
       [](Json& j) {
         // A recovery time is allowed only in a rolled back journal. With the status left at
         // "committing" the case would fail for that reason and not test the time limit.
         j["status"] = "rolled_back";
         j["recoveredMs"] = 8640000000000001ULL;
       },
       kRecoveryInvalid},
      {"purged without deleted", [](Json& j) { j["status"] = "complete"; j["backupPurged"] = true; },
       kRecoveryInvalid},
      {"recovered while complete",
       [](Json& j) {
         // A finished status that is still not "rolled_back", so the small and otherwise valid
         // time below is refused.
         j["status"] = "complete";
         j["recoveredMs"] = 5;
       },
       kRecoveryInvalid},
      {"backup deleted while pending", [](Json& j) { j["backupDeleted"] = true; }, kRecoveryInvalid},
      {"flag null", [](Json& j) { j["backupDeleted"] = nullptr; }, kRecoveryInvalid},
      {"relative root", [](Json& j) { j["root"] = "games/wow"; }, kRecoveryInvalid},
      {"windows root", [](Json& j) { j["root"] = "C:\\Games\\WoW"; }, kRecoveryInvalid},
      {"upper-case hash", [](Json& j) { j["archiveHash"] = std::string(64, 'A'); }, kRecoveryInvalid},
      {"short hash", [](Json& j) { j["archiveHash"] = std::string(63, 'a'); }, kRecoveryInvalid},
      {"other id", [](Json& j) { j["id"] = "1700000000000-42-1"; }, kRecoveryInvalid},
      {"unknown status", [](Json& j) { j["status"] = "done"; }, kRecoveryInvalid},
      {"status in capitals", [](Json& j) { j["status"] = "COMPLETE"; }, kRecoveryInvalid},
      {"record outside game trees", [](Json& j) { j["records"][0]["path"] = "Fonts/x.ttf"; },
       kInvalidArchive},
      {"record with dot-dot", [](Json& j) { j["records"][0]["path"] = "WTF/../x"; }, kInvalidArchive},
      {"record that is a tree", [](Json& j) { j["records"][0]["path"] = "WTF"; }, kInvalidArchive},
      {"after upper-case", [](Json& j) { j["records"][0]["after"] = std::string(64, 'B'); }, kRecoveryInvalid},
      {"before short", [](Json& j) { j["records"][0]["before"] = "abc"; }, kRecoveryInvalid},
      {"deleted file with size",
       [](Json& j) { j["records"][0]["after"] = nullptr; },  // size stays 10
       kRecoveryInvalid},
      {"deleted file that never existed",
       [](Json& j) {
         j["records"][1]["after"] = nullptr;
         // With size 3 left in place the record would already fail as a deletion that writes
         // bytes. At 0 the missing `before` is the sole reason.
         j["records"][1]["size"] = 0;
       },
       kRecoveryInvalid},
      {"size over 8 GiB", [](Json& j) { j["records"][0]["size"] = 8589934593ULL; }, kRecoveryInvalid},
      {"original size over 8 GiB", [](Json& j) { j["records"][0]["originalSize"] = 8589934593ULL; },
       kRecoveryInvalid},
      {"before without original size", [](Json& j) { j["records"][0]["originalSize"] = nullptr; },
       kRecoveryInvalid},
      {"original size without before", [](Json& j) { j["records"][1]["originalSize"] = 1; }, kRecoveryInvalid},
      {"same file in other case",
       [](Json& j) {
         j["records"].push_back(j["records"][0]);
         // The copy would repeat the path exactly; the new spelling makes the case depend on
         // upper-casing, since both become "WTF/CONFIG.WTF".
         j["records"][2]["path"] = "WTF/CONFIG.WTF";
       },
       kRecoveryInvalid},
      {"same file under full case mapping",
       [](Json& j) {
         // The two bytes are the UTF-8 form of the sharp s, whose full upper case is "SS", so this
         // path and "WTF/STRASSE.lua" collide. A mapping of one character to one would miss it.
         // The literal is split because the "e" would otherwise be read as a further hex digit of
         // the escape.
         j["records"][0]["path"] = "WTF/stra\xC3\x9F" "e.lua";
         j["records"].push_back(j["records"][0]);
         j["records"][2]["path"] = "WTF/STRASSE.lua";
       },
       kRecoveryInvalid},
      {"record inside another",
       [](Json& j) {
         j["records"].push_back(j["records"][0]);
         // Lower case on purpose: the first record is "WTF/Config.wtf", so the nesting is found
         // only when the upper-cased paths are compared.
         j["records"][2]["path"] = "WTF/config.wtf/y.lua";
       },
       kRecoveryInvalid},
      {"directory that is a tree", [](Json& j) { j["directories"].push_back("WTF"); }, kRecoveryInvalid},
      {"directory of the addon tree",
       [](Json& j) { j["directories"].push_back("Interface/AddOns"); }, kRecoveryInvalid},
      {"directory breaking path rules", [](Json& j) { j["directories"].push_back("WTF/a\\b"); },
       kInvalidArchive},
      {"directory twice in other case", [](Json& j) { j["directories"].push_back("WTF/account/new"); },
       kRecoveryInvalid},
      {"directory with nothing inside", [](Json& j) { j["directories"].push_back("WTF/Account/OLD"); },
       kRecoveryInvalid},
      {"directory that is only a name prefix",
       [](Json& j) { j["directories"] = Json::array({"WTF/Account/NE"}); }, kRecoveryInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = valid_journal();
    c.change(j);
    auto journal = parse(j);
    ASSERT_FALSE(journal);
    // The exact error is compared, so a case that is refused by a different kind of rule than
    // intended can show up here.
    EXPECT_EQ(journal.error(), c.error);
  }
}

TEST(ParseJournal, AcceptsValuesAtTheirLimits) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // The counterpart of the refusals above: the time and size values here are the limits
  // themselves, and one more is refused there.
  const std::vector<Case> cases = {
      {"times at limit",
       [](Json& j) {
         j["createdMs"] = 8640000000000000ULL;
         // Needed for the recovery time below, which no other status may carry.
         j["status"] = "rolled_back";
         j["recoveredMs"] = 8640000000000000ULL;
       }},
      {"sizes at limit",
       [](Json& j) {
         // The total stays far from its own limit: 8 GiB twice plus the 3 bytes of the second
         // record, against 128 GiB.
         j["records"][0]["size"] = 8589934592ULL;
         j["records"][0]["originalSize"] = 8589934592ULL;
       }},
      {"directory in other case than its records",
       [](Json& j) { j["records"][1]["path"] = "WTF/account/new/x.lua"; }},
      {"deleted backups of a complete journal",
       [](Json& j) {
         // Both flags depend on this: deleted backups need a finished transaction, and purged ones
         // need the deleted flag too.
         j["status"] = "complete";
         j["backupDeleted"] = true;
         j["backupPurged"] = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = valid_journal();
    c.change(j);
    auto journal = parse(j);
    EXPECT_TRUE(journal) << journal.error().diagnostic();
  }
}

TEST(ParseJournal, TotalSizeIsCappedAt128GiB) {
  auto with_records = [](int count) {
    Json j = valid_journal();
    // The directory of the valid journal has to go, because none of the new records lies inside it
    // and it would be refused as holding nothing.
    j["directories"] = Json::array();
    j["records"] = Json::array();
    for (int i = 0; i < count; ++i) {
      // A record adds 16 GiB to the total, as new and original sizes both count, while each of the
      // two stays at its own limit of 8 GiB. The numbered names keep the paths distinct.
      j["records"].push_back({{"path", "WTF/f" + std::to_string(i)}, {"before", kHashA},
                              {"after", kHashB}, {"size", 8589934592ULL},
                              {"originalSize", 8589934592ULL}});
    }
    return j;
  };
  EXPECT_TRUE(parse(with_records(8)));  // 16 x 8 GiB = 128 GiB exactly
  Json over = with_records(8);
  over["records"][7]["originalSize"] = 8589934592ULL;
  // One byte more than the 128 GiB already used. It is a new file, so it adds no original size,
  // and it breaks no limit of its own.
  over["records"].push_back({{"path", "WTF/g"}, {"before", nullptr}, {"after", kHashB}, {"size", 1},
                             {"originalSize", nullptr}});
  EXPECT_EQ(parse(over).error(), kRecoveryInvalid);
}

TEST(ParseJournal, TextMustBeStrictJson) {
  const std::string text = valid_journal().dump();
  // In order: a byte order mark, a trailing character, two documents in a row, an empty text, a
  // repeated key and a text without its last brace.
  for (const std::string& bad :
       {"\xEF\xBB\xBF" + text, text + "x", text + text, std::string(""),
        std::string(R"({"version":1,"version":1})"), text.substr(0, text.size() - 1)}) {
    EXPECT_EQ(parse_journal(bad, kId).error(), kRecoveryInvalid) << bad.substr(0, 40);
  }
  // White space around the document is valid JSON though not the written form, so this succeeds
  // through the full decoding.
  EXPECT_TRUE(parse_journal(" \n" + text + "\n\t", kId));
  // The folder name must be the id, and valid text.
  EXPECT_EQ(parse_journal(text, "1700000000000-42-0\xFF").error(), kRecoveryInvalid);
}

TEST(LoadJournal, ReadsFromTheOperationFolder) {
  TempDir tmp;
  const std::string folder = tmp / kId;
  // The folder must carry the id as its name, since load_journal takes the name to check from the
  // path.
  write_file(folder + "/journal.json", valid_journal().dump());
  auto journal = load_journal(folder);
  ASSERT_TRUE(journal) << journal.error().diagnostic();
  EXPECT_EQ(*journal, *parse(valid_journal()));
  // A trailing slash must not turn the last path component into an empty name, which would not
  // equal the id.
  EXPECT_TRUE(load_journal(folder + "/"));
}

TEST(LoadJournal, FileLevelFailures) {
  struct Case {
    const char* name;
    // Builds the broken state at `folder`, which does not exist beforehand. The TempDir gives
    // cases with links a place outside it for the target.
    std::function<void(const std::string& folder, const TempDir&)> make;
    AppError error;
  };
  // "OS 2" is ENOENT. A missing folder and a missing file give the same error, though the first
  // comes from the path check and the second from lstat.
  const std::vector<Case> cases = {
      {"missing journal", [](const std::string& f, const TempDir&) { make_dirs(f); },
       AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
      {"journal is a folder",
       [](const std::string& f, const TempDir&) { make_dirs(f + "/journal.json"); }, kRecoveryInvalid},
      {"journal is a fifo",
       [](const std::string& f, const TempDir&) {
         make_dirs(f);
         // The kind from lstat must settle this case. Opening a fifo for reading can wait for a
         // writer, so a loader that opened it first could hang here.
         make_fifo(f + "/journal.json");
       },
       kRecoveryInvalid},
      {"journal is a link",
       [](const std::string& f, const TempDir& t) {
         // The target is a valid journal, so following the link would succeed; the refusal can
         // come only from the link itself.
         write_file(t / "elsewhere.json", valid_journal().dump());
         make_dirs(f);
         make_symlink(t / "elsewhere.json", f + "/journal.json");
       },
       kRecoveryInvalid},
      {"journal over 32 MiB",
       [](const std::string& f, const TempDir&) {
         write_file(f + "/journal.json", valid_journal().dump());
         // One byte over the limit of 33554432. Growing the file adds zero bytes after the text,
         // and the size from lstat is enough to refuse it before any reading.
         fs::resize_file(f + "/journal.json", 33554433);
       },
       kRecoveryInvalid},
      {"folder is a link",
       [](const std::string& f, const TempDir& t) {
         write_file(t / "real/journal.json", valid_journal().dump());
         // The real folder holds a good journal, and the error is the unsafe path one: the folder
         // is checked before the journal file is looked at.
         make_symlink(t / "real", f);
       },
       AppError("IMPORT_FAILED", "import.unsafePath")},
      {"folder missing", [](const std::string&, const TempDir&) {},
       AppError("IMPORT_FAILED", "import.io").with_context("OS 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that files and links made by one are not found by the
    // next.
    TempDir tmp;
    const std::string folder = tmp / kId;
    c.make(folder, tmp);
    auto journal = load_journal(folder);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error(), c.error);
  }
}

TEST(LoadJournal, ReadErrorsAreMapped) {
  TempDir tmp;
  const std::string folder = tmp / kId;
  write_file(folder + "/journal.json", valid_journal().dump());
  {
    ScopedFaults faults;
    // Fails the first read with EIO, which is 5. The file has by then passed the lstat check, so
    // this covers the error path of read_file_capped.
    faults->fail_nth(platform::Op::read, 1, EIO);
    EXPECT_EQ(load_journal(folder).error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 5"));
  }
  {
    ScopedFaults faults;
    // A separate ScopedFaults in its own block, so the read fault above is not part of this case.
    // EACCES is 13, and here the open fails before anything is read.
    faults->fail_nth(platform::Op::open_read, 1, EACCES);
    EXPECT_EQ(load_journal(folder).error(), AppError("IMPORT_FAILED", "import.io").with_context("OS 13"));
  }
}

}  // namespace
}  // namespace varnwick
