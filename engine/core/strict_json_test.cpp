/*
 * Pins down which texts parse_strict takes or refuses, what the typed decoders make of the result,
 * and the wording of their refusals. Most tests walk a table of cases: the text goes through
 * parse_strict, the value goes to a decoder or an ObjectReader, and the value or reason is
 * compared. The reasons are compared as text, so rewording one in the strict JSON code breaks
 * tests here. The reader tests rest on state: a reader remembers which members were asked for, and
 * finish refuses the document if it holds others, so finish is called after the members have been
 * read.
 */
#include "engine/core/strict_json.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnwick::json {
namespace {

// The innermost array is empty, so the depth is exactly the number of brackets opened:
// nested_arrays(2) is [[]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects and arrays taking turns, `depth` containers deep.
std::string nested_mixed(std::size_t depth) {
  std::string open, close;
  // The closing text grows at its front because containers close in reverse order. For depth 3 it
  // becomes }, then ]}, then }]}, and the whole text is {"k":[{"k":0}]}.
  for (std::size_t i = 0; i < depth; ++i) {
    open += (i % 2 == 0) ? "{\"k\":" : "[";
    close.insert(0, (i % 2 == 0) ? "}" : "]");
  }
  // The 0 gives an innermost object the value its key needs; without it an odd depth would end in
  // {"k":} and be refused as bad syntax, not for its depth.
  return open + "0" + close;
}

// An object whose first `count` members are "k0" to "k<count - 1>", then `rest`.
std::string members_then(int count, std::string_view rest) {
  std::string text = "{";
  // Each member ends in a comma, so `rest` has to supply one more member and the closing brace.
  // members_then(2, R"("k0":0})") gives {"k0":0,"k1":1,"k0":0}.
  for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + std::string(rest);
}

// One broken rule per row. Where the reason matters to a caller the row names a piece of it; the
// other rows ask just for a refusal with some text.
TEST(StrictJsonTest, RefusedDocuments) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason_part;  // a piece the reason must contain; empty: any reason
  };
  // Texts holding a NUL are built with an explicit length, since a std::string made from a bare
  // literal would end at the NUL and the row would test a valid {}. The three members_then rows
  // repeat a key as the 41st, 17th and 16th member, so a duplicate has to be found at each of
  // these sizes. The 513-deep rows are one level past the 512 that AcceptedDocuments takes.
  const Case cases[] = {
      {"duplicate top-level key", R"({"a":1,"a":2})", "duplicate field `a`"},
      {"duplicate key, same value", R"({"a":1,"b":2,"a":1})", "duplicate field `a`"},
      {"duplicate key nested in object", R"({"x":{"k":true,"k":false}})", "duplicate field `k`"},
      {"duplicate key inside array", R"([1,[{"n":null,"m":0,"n":1}]])", "duplicate field `n`"},
      {"duplicate key after escape", R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {"duplicate key of a large object", members_then(40, R"("k7":0})"), "duplicate field `k7`"},
      {"duplicate key once an object grows large", members_then(16, R"("k15":0})"), "duplicate field `k15`"},
      {"duplicate key just before that", members_then(15, R"("k0":0})"), "duplicate field `k0`"},
      {"leading BOM", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"BOM after white space", " \xEF\xBB\xBF{}", ""},
      {"trailing object", "{} {}", ""},
      {"trailing garbage", "{\"a\":1}x", ""},
      {"trailing comma", "[1,]", ""},
      {"trailing NUL", std::string("{}\0", 3), "NUL byte"},
      {"NUL then more data", std::string("{}\0{\"a\":1}", 10), "NUL byte"},
      {"NUL inside string", std::string("[\"a\0\"]", 6), "NUL byte"},
      {"comment", "{} // note", ""},
      {"empty text", "", ""},
      {"white space only", " \n", ""},
      {"lone high surrogate escape", R"(["\ud800"])", "surrogate"},
      {"lone low surrogate escape", R"(["\udc00x"])", "surrogate"},
      {"high surrogate then non-surrogate", R"(["\ud83d\u0041"])", "surrogate"},
      {"overlong slash (C0 AF)", "[\"\xC0\xAF\"]", ""},
      {"overlong NUL (C0 80)", "[\"\xC0\x80\"]", ""},
      {"overlong three-byte (E0 80 AF)", "[\"\xE0\x80\xAF\"]", ""},
      {"encoded surrogate (ED A0 80)", "[\"\xED\xA0\x80\"]", ""},
      {"above U+10FFFF (F4 90 80 80)", "[\"\xF4\x90\x80\x80\"]", ""},
      {"stray continuation byte", "[\"a\x80\"]", ""},
      {"truncated sequence", "[\"\xE2\x82\"]", ""},
      {"invalid byte FF", "[\"\xFF\"]", ""},
      {"invalid UTF-8 in key", "{\"\xC3\":1}", ""},
      {"raw control character", "[\"a\nb\"]", ""},
      {"single-quoted string", "['a']", ""},
      {"NaN literal", "[NaN]", ""},
      {"leading plus", "[+1]", ""},
      {"leading zero", "[01]", ""},
      {"number overflowing double", "[1e400]", ""},
      {"too deep", nested_arrays(513), "recursion limit"},
      {"too deep, objects and arrays", nested_mixed(513), "recursion limit"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_strict(c.text);
    // ASSERT stops the test here, because error() may be read only when there is no value.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_FALSE(parsed.error().empty()) << c.name;
    if (!c.reason_part.empty()) {
      EXPECT_NE(parsed.error().find(c.reason_part), std::string::npos) << c.name << ": " << parsed.error();
    }
  }
}

// A refusal may quote the input it refuses, so the bad bytes are put in a string, alone as the
// whole document and in the place of a value. In each place the reason itself has to stay valid
// UTF-8.
TEST(StrictJsonTest, ReasonForInvalidUtf8IsValidText) {
  for (std::string text : {"[\"\xC0\xAF\"]", "[\"\xFF\"]", "\xFE", "{\"a\":\xE2\x82}"}) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed.has_value());
    // A reason goes on as JSON text; dumping it throws on invalid UTF-8.
    EXPECT_NO_THROW((void)Json(parsed.error()).dump()) << parsed.error();
  }
}

// Each document is parsed and dumped again, so a lost member, a changed order or a rounded number
// shows as a difference in the text.
TEST(StrictJsonTest, AcceptedDocuments) {
  struct Case {
    const char* name;
    std::string text;
    std::string compact;  // the document dumped again
  };
  const Case cases[] = {
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {"same key at different depths", R"({"a":{"a":{"a":0}}})", R"({"a":{"a":{"a":0}}})"},
      {"keys differing in case", R"({"a":1,"A":2})", R"({"a":1,"A":2})"},
      {"document order kept", R"({"z":1,"b":2,"m":3})", R"({"z":1,"b":2,"m":3})"},
      {"trailing JSON white space", "{} \t\r\n", "{}"},
      {"leading JSON white space", " \n[true]", "[true]"},
      {"scalar document", "null", "null"},
      {"valid multi-byte UTF-8", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
       "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
      {"surrogate pair escape", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"largest u64", "[18446744073709551615]", "[18446744073709551615]"},
      {"smallest i64", "[-9223372036854775808]", "[-9223372036854775808]"},
      {"512 levels", nested_arrays(512), nested_arrays(512)},
      {"512 levels, objects and arrays", nested_mixed(512), nested_mixed(512)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_strict(c.text);
    // The text after << is evaluated only when the check fails, so error() is not read on a parsed
    // document.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->dump(), c.compact) << c.name;
  }
}

// The same rules at 20000 members: the members are all kept, and a repeated key is still found.
TEST(StrictJsonTest, LargeObjectParsesWithEveryMember) {
  std::string text = "{";
  // The comma goes before each member but the first, so the text can be closed with a bare brace.
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 20000u);
  EXPECT_EQ((*parsed)["k19999"], 19999);
  // Cutting off the last brace and adding ,"k7":0} repeats a key from near the start, so the check
  // has to reach back over almost the whole object.
  EXPECT_FALSE(parse_strict(text.substr(0, text.size() - 1) + ",\"k7\":0}").has_value());
}

// The pieces a file is written from directly must come out as file_text writes the same value.
TEST(StrictJsonTest, StringAndNumberPiecesAreFileTextsOwn) {
  // Valid and invalid UTF-8 are mixed on purpose: the loop below compares two writers, so a row
  // needs no expected text of its own.
  std::vector<std::string> texts = {"", "plain/path.lua", "a\"b\\c/d", "\x7f", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                    "\xE2\x80\xA8\xE2\x80\xA9", "\xEF\xBB\xBF", "\xF4\x8F\xBF\xBF", "mixed \x01 \xC3\xB6 \\\"",
                                    // not UTF-8: overlong, surrogate, past U+10FFFF, cut short, stray
                                    "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82", "\x80", "\xFF"};
  // Every single byte, and every byte beside an escaped and a multi-byte character.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    texts.push_back(one);
    // For the byte A this gives a quote, A, é, A and a line feed, so the byte is tried both after
    // an escaped character and after a multi-byte one.
    texts.push_back("\"" + one + "\xC3\xA9" + one + "\n");
  }
  for (const std::string& text : texts) {
    const auto expected = file_text(Json(text));
    // The bracket stands for text already in the buffer. append_string must leave it alone, and on
    // a refusal must leave nothing of its own behind it, so a caller's buffer is unchanged after a
    // false.
    std::string out = "[";
    const bool written = append_string(out, text);
    // Both writers must refuse the same texts; agreeing only on the accepted ones would let one
    // write what the other rejects.
    ASSERT_EQ(written, expected.has_value()) << ::testing::PrintToString(text);
    EXPECT_EQ(out, written ? "[" + *expected : "[") << ::testing::PrintToString(text);
  }
  // The values include zero and the largest 32-bit and 64-bit unsigned numbers, where a narrower
  // or signed type on the way would change the digits.
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{4294967295u},
                              std::uint64_t{8640000000000000}, std::uint64_t{18446744073709551615u}}) {
    std::string out;
    append_number(out, value);
    EXPECT_EQ(out, *file_text(Json(value)));
  }
}

// How the number is written decides, not its value: 1.0 and 1e3 are whole numbers but count as
// floating point, and are refused.
TEST(StrictJsonTest, U64Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
    const char* reason;
  };
  // `value` is read only when `ok` is true, and `reason` is the start of the refusal.
  // 18446744073709551616 is one past the largest u64, so it is held as floating point, and its row
  // stops at the backtick to leave the printed digits open. -1 stays an integer and is refused for
  // its value, while -0 is refused as the floating point -0.0.
  const Case cases[] = {
      {"0", true, 0, ""},
      {"1", true, 1, ""},
      {"4294967296", true, 4294967296ull, ""},
      {"9007199254740993", true, 9007199254740993ull, ""},  // not representable as a double
      {"18446744073709551614", true, 18446744073709551614ull, ""},
      {"18446744073709551615", true, 18446744073709551615ull, ""},
      {"18446744073709551616", false, 0, "invalid type: floating point `"},
      {"100000000000000000000000", false, 0, "invalid type: floating point `"},
      {"1.0", false, 0, "invalid type: floating point `1.0`, expected u64"},
      {"1e3", false, 0, "invalid type: floating point `1000.0`, expected u64"},
      {"1E0", false, 0, "invalid type: floating point `1.0`, expected u64"},
      {"0.5", false, 0, "invalid type: floating point `0.5`, expected u64"},
      {"-1", false, 0, "invalid value: integer `-1`, expected u64"},
      {"-0", false, 0, "invalid type: floating point `-0.0`, expected u64"},
      {"-18446744073709551615", false, 0, "invalid type: floating point `"},
      {"\"5\"", false, 0, "invalid type: string \"5\", expected u64"},
      {"true", false, 0, "invalid type: boolean `true`, expected u64"},
      {"null", false, 0, "invalid type: null, expected u64"},
  };
  for (const Case& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error();
    auto v = as_u64(*doc);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    } else {
      EXPECT_TRUE(v.error().starts_with(c.reason)) << c.text << ": " << v.error();
    }
  }
}

// The two rows just outside the range fail in different ways. 9223372036854775808 still fits a
// u64, so it is an integer with an invalid value; -9223372036854775809 fits neither integer type
// and is refused as floating point.
TEST(StrictJsonTest, I64Table) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
    const char* reason;
  };
  const Case cases[] = {
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-1", true, -1, ""},
      {"0", true, 0, ""},
      {"9223372036854775808", false, 0, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", false, 0, "invalid type: floating point `"},
      {"2.5", false, 0, "invalid type: floating point `2.5`, expected i64"},
      {"-1e2", false, 0, "invalid type: floating point `-100.0`, expected i64"},
  };
  for (const Case& c : cases) {
    auto doc = parse_strict(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto v = as_i64(*doc);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    } else {
      EXPECT_TRUE(v.error().starts_with(c.reason)) << c.text << ": " << v.error();
    }
  }
}

// Each value goes to both decoders, and a nullptr reason marks the one that must accept it.
TEST(StrictJsonTest, WrongTypeTexts) {
  struct Case {
    const char* text;
    const char* as_bool_reason;
    const char* as_string_reason;
  };
  // In the row with escapes the parsed string holds a real quote, backslash and line feed. The
  // reason has to escape them again, so a quoted value cannot break up the message or spread it
  // over two lines.
  const Case cases[] = {
      {"null", "invalid type: null, expected a boolean", "invalid type: null, expected a string"},
      {"false", nullptr, "invalid type: boolean `false`, expected a string"},
      {"5", "invalid type: integer `5`, expected a boolean", "invalid type: integer `5`, expected a string"},
      {"-5", "invalid type: integer `-5`, expected a boolean", "invalid type: integer `-5`, expected a string"},
      {"1.5", "invalid type: floating point `1.5`, expected a boolean", "invalid type: floating point `1.5`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected a boolean", nullptr},
      {R"("a\"b\\c\nd")", "invalid type: string \"a\\\"b\\\\c\\nd\", expected a boolean", nullptr},
      {"{}", "invalid type: map, expected a boolean", "invalid type: map, expected a string"},
      {"[]", "invalid type: sequence, expected a boolean", "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    // Dereferenced without a check, so a text added to the table must be valid JSON.
    Json value = *parse_strict(c.text);
    auto b = as_bool(value);
    auto s = as_string(value);
    if (c.as_bool_reason) {
      ASSERT_FALSE(b.has_value()) << c.text;
      EXPECT_EQ(b.error(), c.as_bool_reason);
    } else {
      EXPECT_TRUE(b.has_value()) << c.text;
    }
    if (c.as_string_reason) {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error(), c.as_string_reason);
    } else {
      EXPECT_TRUE(s.has_value()) << c.text;
    }
  }
  // The table checks only that a decoder accepts; these two lines check the value it returns.
  EXPECT_EQ(*as_bool(Json(false)), false);
  EXPECT_EQ(*as_string(*parse_strict(R"("a\"b")")), "a\"b");
}

enum class Lang { es, en, fr, de };
// The reason for an unknown variant lists the texts in this order, so reordering the rows changes
// the message expected below.
constexpr std::array<std::pair<std::string_view, Lang>, 4> kLangs{{
    {"es", Lang::es}, {"en", Lang::en}, {"fr", Lang::fr}, {"de", Lang::de}}};

// Matching is case-sensitive: EN is not en. A value that is no string gets the reason as_string
// would give, without the list of variants.
TEST(StrictJsonTest, EnumIsMatchedExactly) {
  EXPECT_EQ(*as_enum<Lang>(Json("fr"), kLangs), Lang::fr);
  auto upper = as_enum<Lang>(Json("EN"), kLangs);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error(), "unknown variant `EN`, expected one of `es`, `en`, `fr`, `de`");
  auto number = as_enum<Lang>(Json(1), kLangs);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error(), "invalid type: integer `1`, expected a string");

  // The wording changes with the number of variants: none, one, two joined by "or", and "one of"
  // for the longer list above.
  const std::string_view one[] = {"dark"};
  const std::string_view two[] = {"dark", "light"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `dark`");
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `dark` or `light`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

// A member that is null and one that is absent differ for has and required, but are the same for
// optional.
TEST(ObjectReaderTest, MissingNullAndPresentAreTold) {
  Json doc = *parse_strict(R"({"name":"n","gone":null,"count":3})");
  auto reader = ObjectReader::open(doc, "struct Thing");
  ASSERT_TRUE(reader.has_value());

  EXPECT_TRUE(reader->has("gone"));
  EXPECT_FALSE(reader->has("absent"));

  // required asks only that the member exists, so a null comes back as a pointer to a null value,
  // and the caller's decoder has to refuse it.
  auto gone = reader->required("gone");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE((*gone)->is_null());
  auto absent = reader->required("absent");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "missing field `absent`");

  // A nullptr stands for null and for absent alike; a caller that must tell them apart needs has
  // or required.
  EXPECT_EQ(reader->optional("gone"), nullptr);
  EXPECT_EQ(reader->optional("nothing"), nullptr);
  const Json* count = reader->optional("count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(*as_u64(*count), 3u);

  auto name = reader->required("name");
  ASSERT_TRUE(name.has_value());
  // The first star takes the pointer out of the result, the second reaches the value in the
  // document.
  EXPECT_EQ(*as_string(**name), "n");
  // This passes because gone, count and name have all been asked for; the keys asked for but
  // absent do no harm.
  EXPECT_TRUE(reader->finish().has_value());
}

// finish reports a member that was not asked for, and lists the keys that were.
TEST(ObjectReaderTest, UnknownMemberTexts) {
  struct Case {
    const char* text;
    std::vector<std::string_view> named;
    const char* reason;  // nullptr: accepted
  };
  // `named` holds the keys asked for, in order. With x and y both unknown, only x is reported,
  // being first in the document. Asking for a twice is allowed, and so is asking for keys that an
  // empty object lacks.
  const Case cases[] = {
      {R"({"a":1,"extra":2})", {"a"}, "unknown field `extra`, expected `a`"},
      {R"({"a":1,"extra":2})", {"a", "b"}, "unknown field `extra`, expected `a` or `b`"},
      {R"({"c":1,"x":0,"y":0})", {"a", "b", "c"}, "unknown field `x`, expected one of `a`, `b`, `c`"},
      {R"({"x":0})", {}, "unknown field `x`, there are no fields"},
      {R"({"b":0,"a":0})", {"a", "b", "a"}, nullptr},
      {R"({})", {"a", "b"}, nullptr},
      {R"({"n":null})", {"n"}, nullptr},
  };
  for (const Case& c : cases) {
    Json doc = *parse_strict(c.text);
    auto reader = ObjectReader::open(doc, "struct S");
    ASSERT_TRUE(reader.has_value());
    // The returned pointer is dropped, as asking for the key is what makes it known to finish.
    for (std::string_view key : c.named) reader->optional(key);
    auto done = reader->finish();
    if (c.reason) {
      ASSERT_FALSE(done.has_value()) << c.text;
      EXPECT_EQ(done.error(), c.reason);
    } else {
      EXPECT_TRUE(done.has_value()) << c.text << ": " << done.error();
    }
  }
}

// Looking with has does not count as reading, so code that checks for a member and then ignores it
// still gets the document refused.
TEST(ObjectReaderTest, HasDoesNotNameAMember) {
  Json doc = *parse_strict(R"({"a":1})");
  auto reader = ObjectReader::open(doc, "struct S");
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->has("a"));
  EXPECT_FALSE(reader->finish().has_value());
}

// The key's text is gone before finish runs. A reader that kept only a view of it would compare
// against storage no longer valid, so the reader has to keep the name in a form that outlives the
// call.
TEST(ObjectReaderTest, KeyNamedThroughTemporaryStringStillCounts) {
  Json doc = *parse_strict(R"({"dynamic":1})");
  auto reader = ObjectReader::open(doc, "struct S");
  ASSERT_TRUE(reader.has_value());
  { reader->optional(std::string("dyn") + "amic"); }
  std::string filler(64, 'z');  // reuse the freed storage
  EXPECT_TRUE(reader->finish().has_value());
}

// The text given to open is what the refusal names after "expected", for null as well as for the
// other non-objects.
TEST(ObjectReaderTest, OpenRefusesNonObjects) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected struct RunRequest"},
      {"null", "invalid type: null, expected struct RunRequest"},
      {R"("x")", "invalid type: string \"x\", expected struct RunRequest"},
      {"7", "invalid type: integer `7`, expected struct RunRequest"},
  };
  for (const Case& c : cases) {
    Json doc = *parse_strict(c.text);
    auto reader = ObjectReader::open(doc, "struct RunRequest");
    ASSERT_FALSE(reader.has_value()) << c.text;
    EXPECT_EQ(reader.error(), c.reason);
  }
}

// With a decoder passed in, a missing member gives the reader's reason and a wrong type the
// decoder's, both unchanged.
TEST(ObjectReaderTest, DecodingMembersKeepsTheReaderAndDecoderTexts) {
  Json doc = *parse_strict(R"({"n":5,"bad":"x","none":null})");
  auto reader = ObjectReader::open(doc, "struct S");
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->required("n", as_u64), 5u);
  EXPECT_EQ(reader->required("gone", as_u64).error(), "missing field `gone`");
  EXPECT_EQ(reader->required("bad", as_u64).error(), R"(invalid type: string "x", expected u64)");
  // The outer star takes the decoded result, and the optional within is empty: null and absent are
  // successes, not errors.
  EXPECT_EQ(*reader->optional("none", as_string), std::nullopt);
  EXPECT_EQ(*reader->optional("absent", as_string), std::nullopt);
  EXPECT_EQ(**reader->optional("bad", as_string), "x");
  // A member that is present with the wrong type is refused, not treated as absent.
  EXPECT_FALSE(reader->optional("n", as_string));
  // A failed decode still counts as asking for the member, so finish has nothing left to report.
  EXPECT_TRUE(reader->finish());
}

// A sequence is matched to the keys by position, and `required` is the fewest elements it may
// have. [1] with 0 required becomes {"a":1}: the keys left over are omitted, not set to null. More
// elements than keys are refused whatever `required` is.
TEST(ObjectOrSequenceTest, SequencesBecomeObjectsOfTheLeadingKeys) {
  constexpr std::array<std::string_view, 3> keys{"a", "b", "c"};
  struct Case {
    std::string text;
    std::size_t required;
    std::string want;  // the object, or a piece of the refusal
  };
  // The refusals for length name 3 elements, the number of keys, even in the row where none is
  // required.
  const Case cases[] = {
      {R"({"z":1})", 3, R"({"z":1})"},  // an object is left to its reader
      {R"([1,[2],{"x":3}])", 3, R"({"a":1,"b":[2],"c":{"x":3}})"},
      {R"([1])", 0, R"({"a":1})"},
      {R"([])", 0, R"({})"},
      {R"([1,2])", 3, "invalid length 2, expected struct S with 3 elements"},
      {R"([1,2,3,4])", 0, "invalid length 4, expected struct S with 3 elements"},
      {R"("abc")", 0, "invalid type: string \"abc\", expected struct S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strict(c.text);
    ASSERT_TRUE(parsed);
    auto object = object_or_sequence(*parsed, keys, c.required, "struct S");
    if (object) {
      EXPECT_EQ(object->dump(), c.want);
    } else {
      EXPECT_EQ(object.error(), c.want);
    }
  }
}

// A variant may be written as its text or as an object with that one name and null, so "red" and
// {"red":null} mean the same.
TEST(UnitEnumTest, TextOrAnObjectOfOneVariantWithNull) {
  enum class Colour { red, blue };
  static constexpr std::array<std::pair<std::string_view, Colour>, 2> kColours{{{"red", Colour::red},
                                                                                {"blue", Colour::blue}}};
  auto decode = unit_enum_of(kColours);
  EXPECT_EQ(decode(Json("blue")), Colour::blue);
  EXPECT_EQ(decode(Json{{"red", nullptr}}), Colour::red);
  struct Refused {
    Json value;
    std::string reason;
  };
  // The object form needs exactly one member, and its value must be null: an empty object, two
  // members or {"red":1} are refused. An unknown name gets the same reason in both forms.
  const Refused refused[] = {
      {Json("Red"), "unknown variant `Red`, expected `red` or `blue`"},
      {Json{{"Red", nullptr}}, "unknown variant `Red`, expected `red` or `blue`"},
      {Json{{"red", 1}}, "expected a unit variant"},
      {Json{{"red", nullptr}, {"blue", nullptr}}, "expected a unit variant"},
      {Json::object(), "expected a unit variant"},
      {Json(3), "invalid type: integer `3`, expected a string"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.value.dump());
    auto decoded = decode(r.value);
    ASSERT_FALSE(decoded);
    // The reason only has to contain the expected piece, so a decoder may add text around it.
    EXPECT_NE(decoded.error().find(r.reason), std::string::npos) << decoded.error();
  }
}

}  // namespace
}  // namespace varnwick::json
