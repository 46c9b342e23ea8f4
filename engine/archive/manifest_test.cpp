/*
 * Checks the manifest's JSON writing, its strict reading and its archive rules, then the path
 * collision check by itself. The helpers build small manifests or raw JSON text, and tables of
 * cases change one thing at a time and compare the resulting error code, with "ok" for success.
 * Writing and reading do not apply the archive rules, so those tests may use entries that
 * validate_manifest would refuse. The rule tests work on Manifest values directly and pass a body
 * length beside them, which has to follow the frame sizes unless a mismatch is the point.
 */
#include "engine/archive/manifest.h"

#include <functional>

#include <gtest/gtest.h>

#include "engine/archive/archive_paths.h"

namespace varnwick {
namespace {

// Long enough and of the right letters to pass is_lower_hex_digest; no test here hashes real
// bytes.
const std::string kDigest(64, 'a');

// The caller keeps the frames back to back: each offset must be the sum of the compressed sizes
// before it, or validate_manifest refuses the list for its offsets instead of the rule under test.
Entry entry(std::string path, std::uint64_t offset, std::uint64_t compressed, std::uint64_t size = 10) {
  return Entry{std::move(path), size, 5, kDigest, offset, compressed};
}

Manifest manifest_of(std::vector<Entry> entries, ExportMode mode = ExportMode::full) {
  Manifest m;
  m.created_ms = 1;
  m.mode = mode;
  m.source = Source{"_retail_", "retail", std::nullopt};
  // A default nlohmann::json is null, so the empty object is set explicitly to be written as {}.
  m.inventory = nlohmann::json::object();
  m.entries = std::move(entries);
  return m;
}

// Gives the body length validate_manifest expects of a well-formed manifest. The sum is unchecked
// and would wrap, so the overflow case below sets its body by hand.
std::uint64_t body_of(const Manifest& m) {
  std::uint64_t sum = 0;
  for (const Entry& e : m.entries) sum += e.compressed_size;
  return sum;
}

// Folds success and failure into one string, so that a table needs a single expected column.
std::string code_of(const Result<void>& result) { return result ? "ok" : std::string(result.error().code()); }
template <typename T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : std::string(result.error().code());
}

// --- written form ----------------------------------------------------------------------------

TEST(ManifestJsonTest, WrittenFormIsCompactOrderedAndEscapedAsSpecified) {
  Manifest m;
  m.created_ms = 1718000000000;
  m.mode = ExportMode::selective;
  m.source = Source{"a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f\xC3\x9F", "retail", std::nullopt};
  // Given out of order on purpose. Byte order puts "B" (0x42) before "a" (0x61), "a" before its
  // extension "aa", then "b", and last the key that starts with byte 0xC3.
  m.inventory = nlohmann::json::parse(R"({"b":1,"B":2,"aa":[{"z":null,"y":true}],"a":"x","\u00e9":0})");
  // The second size is 2^64-1, far over kMaxEntrySize. Writing does not validate, so this shows
  // that the largest 64-bit number comes out with every digit.
  m.entries = {Entry{"WTF/Config.wtf", 12, std::nullopt, kDigest, 0, 9},
               Entry{"Interface/AddOns/X/X.toc", 18446744073709551615ull, 1, kDigest, 9, 1}};
  auto text = write_manifest_json(m);
  ASSERT_TRUE(text.has_value());
  // Raw string pieces keep the JSON escapes literal, while the bytes 0x7f, 0xC3 and 0xC3 0xA9 need
  // ordinary literals, since a raw string would not interpret \x.
  const std::string expected =
      R"({"formatVersion":1,"createdMs":1718000000000,"mode":"selective",)"
      R"("source":{"label":"a\"b\\c/d\b\f\n\r\t\u0001\u001f)"
      "\x7f\xC3\x9F"
      R"(","variant":"retail","gameVersion":null},)"
      R"("inventory":{"B":2,"a":"x","aa":[{"y":true,"z":null}],"b":1,)"
      "\"\xC3\xA9\":0},"
      R"("entries":[{"path":"WTF/Config.wtf","size":12,"modifiedNs":null,"blake3":")" +
      kDigest + R"(","offset":0,"compressedSize":9},)"
      R"({"path":"Interface/AddOns/X/X.toc","size":18446744073709551615,"modifiedNs":1,"blake3":")" + kDigest +
      R"(","offset":9,"compressedSize":1}]})";
  EXPECT_EQ(*text, expected);
}

TEST(ManifestJsonTest, TextThatIsNotUtf8CannotBeWritten) {
  Manifest m = manifest_of({});
  // The label goes through json::file_text, unlike the entries' texts below, which append_entries
  // writes itself; both routes have to end in the same error.
  m.source.label = "bad \xFF label";
  auto text = write_manifest_json(m);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), AppError("INVALID_ARCHIVE", "export.invalidArchive"));

  // The same in an entry's texts, after entries that need nothing.
  for (bool in_path : {true, false}) {
    // The second entry is spoiled, so the first has already been appended when the failure comes.
    // The text ends in 0xC3, which opens a two-byte UTF-8 sequence that never gets its second
    // byte.
    Manifest bad = manifest_of({entry("WTF/a.lua", 0, 4), entry("WTF/b.lua", 4, 7)});
    (in_path ? bad.entries[1].path : bad.entries[1].blake3) = "WTF/\xC3";
    auto refused = write_manifest_json(bad);
    ASSERT_FALSE(refused.has_value()) << in_path;
    EXPECT_EQ(refused.error(), AppError("INVALID_ARCHIVE", "export.invalidArchive"));
  }
}

TEST(ManifestJsonTest, EntryTextsAreEscapedAsEveryOtherText) {
  // Such paths break the archive rules, but the written form must still be the standard one.
  const std::string paths[] = {"WTF/a\"b", "WTF/a\\b", "WTF/tab\there", "WTF/\x01\x1f", "WTF/\x7f\xC3\x9F"};
  // Matches paths index by index. The last one is unchanged because neither 0x7f nor valid
  // non-ASCII text is escaped.
  const std::string written[] = {R"(WTF/a\"b)", R"(WTF/a\\b)", R"(WTF/tab\there)", R"(WTF/\u0001\u001f)",
                                 "WTF/\x7f\xC3\x9F"};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    Manifest m = manifest_of({entry("WTF/first.lua", 0, 4), entry(paths[i], 4, 7)});
    auto text = write_manifest_json(m);
    ASSERT_TRUE(text.has_value()) << i;
    // Starts inside the first entry, so the comma between entries and the closing brackets are
    // compared too.
    const std::string tail = R"("blake3":")" + kDigest + R"(","offset":0,"compressedSize":4},{"path":")" +
                             written[i] + R"(","size":10,"modifiedNs":5,"blake3":")" + kDigest +
                             R"(","offset":4,"compressedSize":7}]})";
    EXPECT_TRUE(text->ends_with(tail)) << *text;
    // The first four paths contain a backslash once written, which WrittenEntries refuses, so they
    // come back through the whole reading; the last has no escape and takes the written-form
    // reading.
    auto back = deserialize_manifest(*text);
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(back->entries, m.entries);
  }
}

TEST(ManifestJsonTest, ReadingAndWritingRoundTrip) {
  Manifest m = manifest_of({entry("WTF/a.lua", 0, 4), entry("WTF/b.lua", 4, 7)}, ExportMode::full);
  m.source.game_version = "1.15.4";
  // Nesting, mixed types and a negative number are allowed here because decode_manifest copies the
  // inventory as a JSON value and applies no integer or key checks to its members.
  m.inventory = nlohmann::json::parse(R"({"deep":{"list":[1,"two",null,false,{"k":-3}]}})");
  auto text = write_manifest_json(m);
  ASSERT_TRUE(text.has_value());
  auto back = deserialize_manifest(*text);
  ASSERT_TRUE(back.has_value());
  // Compares whole manifests, so a member lost or changed on either way shows, the inventory
  // included.
  EXPECT_EQ(*back, m);
}

TEST(ManifestJsonTest, InventoryReadInAnyOrderIsKeptInByteOrder) {
  // The text ends in "1}" and not "]}", so read_written_manifest gives up at once and the whole
  // reading handles it.
  const std::string text =
      R"({"entries":[],"inventory":{"b":{"y":1,"x":2},"a":[{"d":0,"c":0}],"B":null},)"
      R"("source":{"variant":"retail","label":"L"},"mode":"inventory","createdMs":0,"formatVersion":1})";
  auto m = deserialize_manifest(text);
  ASSERT_TRUE(m.has_value());
  auto written = write_manifest_json(*m);
  ASSERT_TRUE(written.has_value());
  // Objects are sorted at each level, inside arrays too, while array elements keep their places.
  // The missing gameVersion comes back as an explicit null.
  EXPECT_EQ(*written,
            R"({"formatVersion":1,"createdMs":0,"mode":"inventory","source":{"label":"L","variant":"retail",)"
            R"("gameVersion":null},"inventory":{"B":null,"a":[{"c":0,"d":0}],"b":{"x":2,"y":1}},"entries":[]})");
}

// --- strict reading --------------------------------------------------------------------------

// A valid manifest with one entry, in which each case replaces one piece of text.
std::string manifest_text(std::string_view version = "1", std::string_view entry_extra = "",
                          std::string_view inventory = "{}", std::string_view top_extra = "") {
  // The arguments are spliced in as raw JSON: entry_extra lands after compressedSize inside the
  // entry and top_extra after the entries array, so both must bring their own leading comma. With
  // the defaults the text is exactly in the written form.
  return std::string(R"({"formatVersion":)") + std::string(version) + R"(,"createdMs":5,"mode":"full",)" +
         R"("source":{"label":"L","variant":"retail","gameVersion":"1"},"inventory":)" + std::string(inventory) +
         R"(,"entries":[{"path":"WTF/a.lua","size":3,"modifiedNs":7,"blake3":")" + kDigest +
         R"(","offset":0,"compressedSize":9)" + std::string(entry_extra) + "}]" + std::string(top_extra) + "}";
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  // Changes the first match only. The searched text must occur: find would otherwise return npos
  // and replace would throw std::out_of_range, so a misspelt case cannot pass unnoticed.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A depth of 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ManifestReadTest, StrictRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  };
  // The version is looked at after parsing but before the strict keys. So 2 with unknown keys
  // answers FORMAT_VERSION, while 2 followed by a stray brace is not JSON and answers
  // INVALID_ARCHIVE. 4294967295 still fits 32 bits and counts as another version; 4294967296, -1
  // and 2.0 do not read as u32 and fail as ordinary bad values. In the nesting cases the manifest
  // object is a level itself, so 511 arrays inside it make 512 levels.
  const Case cases[] = {
      {"valid", manifest_text(), "ok"},
      {"version 2", manifest_text("2"), "FORMAT_VERSION"},
      {"version 2 with a key this version does not know", manifest_text("2", "", "{}", R"(,"future":1)"),
       "FORMAT_VERSION"},
      {"version 2 with an entry key this version does not know", manifest_text("2", R"(,"chunks":[])"),
       "FORMAT_VERSION"},
      {"version 4294967295", manifest_text("4294967295"), "FORMAT_VERSION"},
      {"version 4294967296", manifest_text("4294967296"), "INVALID_ARCHIVE"},
      {"version -1", manifest_text("-1"), "INVALID_ARCHIVE"},
      {"version 1.0", manifest_text("1.0"), "INVALID_ARCHIVE"},
      {"version 2.0", manifest_text("2.0"), "INVALID_ARCHIVE"},
      {"version as text", manifest_text(R"("2")"), "INVALID_ARCHIVE"},
      {"version 2 in text that is not JSON", manifest_text("2") + "}", "INVALID_ARCHIVE"},
      {"unknown top key", manifest_text("1", "", "{}", R"(,"extra":1)"), "INVALID_ARCHIVE"},
      {"unknown entry key", manifest_text("1", R"(,"extra":1)"), "INVALID_ARCHIVE"},
      {"unknown key inside the inventory", manifest_text("1", "", R"({"anything":{"goes":[1]}})"), "ok"},
      {"duplicate key in an entry", manifest_text("1", R"(,"size":3)"), "INVALID_ARCHIVE"},
      {"duplicate key deep in the inventory", manifest_text("1", "", R"({"a":[{"b":{"c":1,"c":2}}]})"),
       "INVALID_ARCHIVE"},
      {"511 levels inside the manifest object", manifest_text("1", "", nested_arrays(511)), "ok"},
      {"512 levels inside the manifest object", manifest_text("1", "", nested_arrays(512)), "INVALID_ARCHIVE"},
      {"largest integer", replace_once(manifest_text(), R"("modifiedNs":7)", R"("modifiedNs":18446744073709551615)"),
       "ok"},
      {"integer above 2^64", replace_once(manifest_text(), R"("modifiedNs":7)", R"("modifiedNs":18446744073709551616)"),
       "INVALID_ARCHIVE"},
      {"negative zero", replace_once(manifest_text(), R"("offset":0)", R"("offset":-0)"), "INVALID_ARCHIVE"},
      {"mode in other case", replace_once(manifest_text(), R"("full")", R"("Full")"), "INVALID_ARCHIVE"},
      {"invalid UTF-8", replace_once(manifest_text(), R"("L")", "\"\xC3\""), "INVALID_ARCHIVE"},
      {"white space around", " \n\t\r" + manifest_text() + " \r\n\t ", "ok"},
      {"two objects", manifest_text() + manifest_text(), "INVALID_ARCHIVE"},
      {"not an object", "[" + manifest_text() + "]", "INVALID_ARCHIVE"},
      {"empty", "", "INVALID_ARCHIVE"},
  };
  for (const Case& c : cases) {
    auto m = deserialize_manifest(c.text);
    EXPECT_EQ(code_of(m), c.code) << c.name;
    if (!m) {
      // The reader's detailed message is dropped by read_manifest_document, so a caller sees the
      // bare code.
      EXPECT_EQ(m.error().context(), std::nullopt) << c.name;
    }
  }
}

TEST(ManifestReadTest, AbsentOptionalMembersReadAsNull) {
  std::string text = manifest_text();
  // The count is the length of the searched text. This member is the last of its object, so the
  // comma before it has to go with it.
  text.erase(text.find(R"(,"gameVersion":"1")"), 18);
  // This member stands between others, so here the comma after it goes. Without the member the
  // entry no longer has the written form, and the whole reading supplies the null.
  text.erase(text.find(R"("modifiedNs":7,)"), 15);
  auto m = deserialize_manifest(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->source.game_version, std::nullopt);
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].modified_ns, std::nullopt);
  // The neighbours of the erased member are checked to show that the cut took nothing else.
  EXPECT_EQ(m->entries[0].size, 3u);
  EXPECT_EQ(m->entries[0].compressed_size, 9u);
}

// A manifest in the written form is read in two parts (the entries apart); any other text
// whole. Both ways must give one answer: where the written-form reading answers, its manifest is
// the whole reading's, and where the whole reading refuses, it gives nothing.
TEST(ManifestReadTest, WrittenFormReadingAgreesWithTheWholeReading) {
  // Mixes an ASCII path with a non-ASCII one, and a time with none, so both branches after
  // modifiedNs are read.
  Manifest written = manifest_of({entry("WTF/a.lua", 0, 4), entry("Interface/AddOns/Ä/ß.lua", 4, 7, 0)});
  written.entries[1].modified_ns = std::nullopt;
  written.source.game_version = "1.15.4";
  // Decoys for entries_member_at: a member named entries at depth 2, and a string with escaped
  // quotes and a bracket. The scan must not end that string early or count its bracket, or it
  // would lose track of the depth and miss the real member.
  written.inventory = nlohmann::json::parse(R"({"entries":[{"path":"x"}],"text":",\"entries\":[","z":[1,2]})");
  const std::string text = *write_manifest_json(written);
  const std::string entry_text = R"("path":"WTF/a.lua","size":10,"modifiedNs":5,)";
  struct Case {
    const char* name;
    std::string text;
    bool written_form;  // whether the written-form reading answers
    const char* code;
  };
  // Cases marked false and "ok" are valid JSON in another form, which the whole reading accepts.
  // With entries twice, the scan stops at the first, empty one, and what follows it is no entry.
  // The cut text still ends in "]}" and so passes the first check, but breaks off inside the
  // second entry. The NUL case gives its length, 11, because a plain C string would end at the
  // NUL.
  const Case cases[] = {
      {"as written", text, true, "ok"},
      {"as written, no entries", *write_manifest_json(manifest_of({})), true, "ok"},
      {"the strict rules' valid text", manifest_text(), true, "ok"},
      {"white space after", text + " ", false, "ok"},
      {"entry members in another order",
       replace_once(text, entry_text, R"("size":10,"path":"WTF/a.lua","modifiedNs":5,)"), false, "ok"},
      {"an escape in a path", replace_once(text, R"("WTF/a.lua")", R"("WTF/\u0061.lua")"), false, "ok"},
      {"a control character in a path", replace_once(text, R"("WTF/a.lua")", "\"WTF/\x01.lua\""), false,
       "INVALID_ARCHIVE"},
      {"a NUL byte in a path", replace_once(text, R"("WTF/a.lua")", std::string("\"WTF/\0.lua\"", 11)), false,
       "INVALID_ARCHIVE"},
      {"invalid UTF-8 in a path", replace_once(text, R"("WTF/a.lua")", "\"WTF/\xC3.lua\""), false,
       "INVALID_ARCHIVE"},
      {"a leading zero", replace_once(text, R"("size":10)", R"("size":010)"), false, "INVALID_ARCHIVE"},
      {"a fraction", replace_once(text, R"("size":10)", R"("size":10.0)"), false, "INVALID_ARCHIVE"},
      {"an integer above 2^64", replace_once(text, R"("size":10)", R"("size":18446744073709551616)"), false,
       "INVALID_ARCHIVE"},
      {"the largest integer", replace_once(text, R"("size":10)", R"("size":18446744073709551615)"), true, "ok"},
      {"a missing modification time", replace_once(text, R"("modifiedNs":5,)", ""), false, "ok"},
      {"an unknown entry member", replace_once(text, R"("compressedSize":4})", R"("compressedSize":4,"x":1})"),
       false, "INVALID_ARCHIVE"},
      {"entries twice", replace_once(text, R"("inventory":)", R"("entries":[],"inventory":)"), false,
       "INVALID_ARCHIVE"},
      {"version 2", replace_once(text, R"("formatVersion":1)", R"("formatVersion":2)"), false, "FORMAT_VERSION"},
      {"an unknown top member", replace_once(text, R"("inventory":)", R"("extra":1,"inventory":)"), false,
       "INVALID_ARCHIVE"},
      {"a duplicate key in the inventory", replace_once(text, R"("z":[1,2])", R"("z":1,"z":2)"), false,
       "INVALID_ARCHIVE"},
      {"text after the object", text + "}", false, "INVALID_ARCHIVE"},
      {"cut inside the entries", text.substr(0, text.size() - 30) + "]}", false, "INVALID_ARCHIVE"},
  };
  for (const Case& c : cases) {
    const auto whole = detail::read_manifest_whole(c.text);
    const auto part = detail::read_written_manifest(c.text);
    EXPECT_EQ(code_of(whole), c.code) << c.name;
    // Pins which route answers; the final code alone would not show a written-form reading that
    // had stopped working, since the whole reading would cover for it.
    EXPECT_EQ(part.has_value(), c.written_form) << c.name;
    if (part) {
      ASSERT_TRUE(whole.has_value()) << c.name;
      EXPECT_EQ(*part, *whole) << c.name;
    }
    // The public function must agree whichever route it took.
    const auto answer = deserialize_manifest(c.text);
    EXPECT_EQ(code_of(answer), c.code) << c.name;
    if (answer && whole) {
      EXPECT_EQ(*answer, *whole) << c.name;
    }
  }
  // Compares with the manifest first built, since two readings that erred alike would still agree
  // with each other.
  EXPECT_EQ(*detail::read_written_manifest(text), written);
}

// --- rules -----------------------------------------------------------------------------------

TEST(ManifestRulesTest, EachRule) {
  using Edit = std::function<void(Manifest&, std::uint64_t& body)>;
  // An edit gets the body length by reference as well, so a case can keep it in step with the
  // frames or break it on purpose.
  struct Case {
    const char* name;
    Edit edit;
    const char* code;
  };
  auto set_path = [](std::size_t i, std::string path) {
    // Index and path are captured by value because the returned function runs after set_path has
    // returned.
    return [i, path](Manifest& m, std::uint64_t&) { m.entries[i].path = path; };
  };
  // Gives entry i a frame of `compressed` bytes, the body following.
  auto refit = [](Manifest& m, std::uint64_t& body, std::size_t i, std::uint64_t compressed) {
    // The starting frames of 5, 7 and 3 bytes make a body of 15; refitting entry 2 to 1 byte gives
    // 15 - 3 + 1 = 13. Offsets of later entries are not moved, so this suits the last entry alone.
    body = body - m.entries[i].compressed_size + compressed;
    m.entries[i].compressed_size = compressed;
  };
  auto paths = [](std::string first, std::string second) {
    return [first, second](Manifest& m, std::uint64_t&) {
      m.entries[0].path = first;
      m.entries[1].path = second;
    };
  };
  auto digest = [](std::string text) { return [text](Manifest& m, std::uint64_t&) { m.entries[1].blake3 = text; }; };
  auto only_mode = [](ExportMode mode, std::uint64_t body_length) {
    return [mode, body_length](Manifest& m, std::uint64_t& body) {
      m.mode = mode;
      // Clearing the entries makes the frame sum 0, so the body length given decides the outcome.
      m.entries.clear();
      body = body_length;
    };
  };
  // Collisions are judged on upper-case forms: sharp s becomes SS, so both spellings end as
  // WTF/STRASSE. Its literal is split before the "e" because that letter is a hex digit and would
  // be taken into the \x escape. WTF/ab is no folder match for WTF/a/b, as a match has to end at a
  // slash.
  const Case cases[] = {
      {"valid", [](Manifest&, std::uint64_t&) {}, "ok"},
      {"version 2 comes first",
       [](Manifest& m, std::uint64_t& body) {
         m.format_version = 2;
         // The longer body would be INVALID_ARCHIVE on its own, so the expected code proves the
         // version is checked first.
         body += 1;
       },
       "FORMAT_VERSION"},
      {"inventory mode with entries", [](Manifest& m, std::uint64_t&) { m.mode = ExportMode::inventory; },
       "INVALID_ARCHIVE"},
      {"selective without entries", only_mode(ExportMode::selective, 0), "ok"},
      {"inventory mode, empty", only_mode(ExportMode::inventory, 0), "ok"},
      {"inventory mode with a 1-byte body", only_mode(ExportMode::inventory, 1), "INVALID_ARCHIVE"},
      {"path outside the trees", set_path(0, "Other/a.lua"), "INVALID_ARCHIVE"},
      {"path too shallow under WTF", set_path(0, "WTF"), "INVALID_ARCHIVE"},
      {"three components under AddOns", set_path(2, "Interface/AddOns/X"), "ok"},
      {"path naming the AddOns folder", set_path(2, "Interface/AddOns"), "INVALID_ARCHIVE"},
      {"same path in other case", set_path(1, "WTF/CONFIG.wtf"), "INVALID_ARCHIVE"},
      {"sharp s and double s", paths("WTF/Stra\xC3\x9F" "e", "WTF/STRASSE"), "INVALID_ARCHIVE"},
      {"file and folder", paths("WTF/Account/A", "WTF/Account/a/SavedVariables.lua"), "INVALID_ARCHIVE"},
      {"file and folder, folder first", paths("WTF/a/b/c.lua", "WTF/A/B"), "INVALID_ARCHIVE"},
      {"names that only share a prefix", paths("WTF/ab", "WTF/a/b"), "ok"},
      {"digest in upper case", digest(std::string(64, 'A')), "INVALID_ARCHIVE"},
      {"digest of 63", digest(std::string(63, 'a')), "INVALID_ARCHIVE"},
      {"digest of 65", digest(std::string(65, 'a')), "INVALID_ARCHIVE"},
      {"digest not hex", digest(std::string(63, 'a') + "g"), "INVALID_ARCHIVE"},
      {"first offset not 0",
       [](Manifest& m, std::uint64_t& body) {
         // The offsets become 1, 6 and 13: still back to back among themselves, but not starting
         // at 0.
         for (Entry& e : m.entries) e.offset += 1;
         body += 1;
       },
       "INVALID_ARCHIVE"},
      {"gap",
       [](Manifest& m, std::uint64_t& body) {
         // The last frame moves from 12 to 13 and the body grows to 16, leaving byte 12 to no
         // entry.
         m.entries[2].offset += 1;
         body += 1;
       },
       "INVALID_ARCHIVE"},
      {"overlap",
       [](Manifest& m, std::uint64_t&) {
         // The last frame now starts at 11, inside the second one (5 to 11), and with 4 bytes
         // still ends at 15, where the body does.
         m.entries[2].offset -= 1;
         m.entries[2].compressed_size += 1;
       },
       "INVALID_ARCHIVE"},
      {"compressed size 0", [&](Manifest& m, std::uint64_t& body) { refit(m, body, 2, 0); }, "INVALID_ARCHIVE"},
      {"1 byte frame for 100000 bytes",
       [&](Manifest& m, std::uint64_t& body) {
         refit(m, body, 2, 1);
         // Exactly the bound, 1 times kMaxCompressionRatio; the comparison is "greater than", so
         // it passes.
         m.entries[2].size = 100000;
       },
       "ok"},
      {"1 byte frame for 100001 bytes",
       [&](Manifest& m, std::uint64_t& body) {
         refit(m, body, 2, 1);
         m.entries[2].size = 100001;
       },
       "INVALID_ARCHIVE"},
      {"8 GiB",
       [&](Manifest& m, std::uint64_t& body) {
         // A 200000-byte frame allows 20,000,000,000 bytes by ratio, more than 8 GiB, so the entry
         // size limit is what this case and the next one test.
         refit(m, body, 2, 200000);
         m.entries[2].size = kMaxEntrySize;
       },
       "ok"},
      {"8 GiB and 1",
       [&](Manifest& m, std::uint64_t& body) {
         refit(m, body, 2, 200000);
         m.entries[2].size = kMaxEntrySize + 1;
       },
       "INVALID_ARCHIVE"},
      {"body longer", [](Manifest&, std::uint64_t& body) { body += 1; }, "INVALID_ARCHIVE"},
      {"body shorter", [](Manifest&, std::uint64_t& body) { body -= 1; }, "INVALID_ARCHIVE"},
      {"compressed sizes overflow 64 bits",
       [](Manifest& m, std::uint64_t& body) {
         // Wrapped round, the sum would come back to the body length.
         m.entries[1].compressed_size = 1ull << 63;
         // Equals the running sum at that point, so the offset check passes. The ratio product
         // overflows for such frames, and validate_manifest then skips the ratio comparison.
         m.entries[2].offset = m.entries[1].offset + (1ull << 63);
         m.entries[2].compressed_size = 1ull << 63;
         // The sum is 5 + 2^63 + 2^63 = 2^64 + 5, which wraps to 5, the very body length set here.
         // Without the overflow check the final comparison would accept it.
         body = m.entries[1].offset;
       },
       "INVALID_ARCHIVE"},
      {"any order of paths", [](Manifest& m, std::uint64_t&) { std::swap(m.entries[0].path, m.entries[2].path); },
       "ok"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so edits do not add up. Frames of 5, 7 and 3 bytes lie at 0, 5 and
    // 12.
    Manifest m = manifest_of({entry("WTF/Config.wtf", 0, 5), entry("WTF/Account/A/SavedVariables/x.lua", 5, 7),
                              entry("Interface/AddOns/X/X.toc", 12, 3)});
    // Taken before the edit; a case that changes frame sizes has to adjust the body itself.
    std::uint64_t body = body_of(m);
    c.edit(m, body);
    auto result = validate_manifest(m, body);
    EXPECT_EQ(code_of(result), c.code) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().context(), std::nullopt) << c.name;
      EXPECT_EQ(result.error().message_key(),
                std::string_view(c.code) == "FORMAT_VERSION" ? "export.formatVersion" : "export.invalidArchive")
          << c.name;
    }
  }
}

TEST(ManifestRulesTest, ContentTotalOf64GibAtMost) {
  // 8 entries of 8 GiB make exactly 64 GiB; a ninth byte is too many.
  std::vector<Entry> entries;
  for (int i = 0; i < 8; ++i) {
    // A 100000-byte frame allows 10,000,000,000 bytes by ratio, enough for 8 GiB, so no limit but
    // the total comes into play.
    entries.push_back(entry("WTF/f" + std::to_string(i), i * 100000ull, 100000, kMaxEntrySize));
  }
  Manifest m = manifest_of(entries);
  EXPECT_EQ(code_of(validate_manifest(m, body_of(m))), "ok");
  // Placed at 8 times 100000, right behind the last frame, so its one content byte over 64 GiB is
  // the sole reason for refusal.
  m.entries.push_back(entry("WTF/g", 800000, 1, 1));
  EXPECT_EQ(code_of(validate_manifest(m, body_of(m))), "INVALID_ARCHIVE");
}

TEST(ManifestRulesTest, AtMost250000Entries) {
  std::vector<Entry> entries;
  entries.reserve(kMaxManifestEntries + 1);
  // With one-byte frames the index is also the offset.
  for (std::size_t i = 0; i < kMaxManifestEntries; ++i) entries.push_back(entry("WTF/f/" + std::to_string(i), i, 1));
  Manifest m = manifest_of(std::move(entries));
  EXPECT_EQ(code_of(validate_manifest(m, body_of(m))), "ok");
  // Offset and path are valid, and WTF/g is not a folder of the others, so the count is what
  // fails.
  m.entries.push_back(entry("WTF/g", kMaxManifestEntries, 1));
  EXPECT_EQ(code_of(validate_manifest(m, body_of(m))), "INVALID_ARCHIVE");
}

// --- the letter-case rules on their own --------------------------------------------------------

TEST(ArchivePathsTest, CollisionRulesServeAnyList) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool ok;
  };
  // An empty list passes. In the deep case WTF/a/b/c/d has the folder WTF/A/B in upper case, which
  // the second path names as a file; it is found although the longer path comes first and the
  // folder is not its direct parent.
  const Case cases[] = {
      {"distinct", {"WTF/a", "WTF/b/c", "Interface/AddOns/X/y"}, true},
      {"nothing", {}, true},
      {"case only", {"WTF/Config.wtf", "WTF/config.wtf"}, false},
      {"full case mapping", {"WTF/\xC3\x9F", "WTF/SS"}, false},
      {"dotless i meets i", {"WTF/\xC4\xB1", "WTF/i"}, false},  // both upper-case to I
      {"file under a file", {"WTF/A", "WTF/a/x"}, false},
      {"file deep under a file", {"WTF/a/b/c/d", "WTF/A/B"}, false},
      {"longer name beside", {"WTF/a", "WTF/ab/x"}, true},
  };
  // Not an Entry on purpose: the check reaches the path through the member pointer it is given and
  // needs nothing else of the type.
  struct Planned {
    std::string path;
    int size;
  };
  for (const Case& c : cases) {
    // The same list is checked twice, as plain strings and then through &Planned::path, and both
    // must give one answer.
    EXPECT_EQ(check_path_collisions(c.paths).has_value(), c.ok) << c.name;
    std::vector<Planned> planned;
    for (const std::string& p : c.paths) planned.push_back({p, 1});
    auto result = check_path_collisions(planned, &Planned::path);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), AppError("INVALID_ARCHIVE", "export.invalidArchive")) << c.name;
    }
  }
}

}  // namespace
}  // namespace varnwick
