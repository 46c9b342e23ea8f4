#include "app/shell/js_text.h"

#include <gtest/gtest.h>

namespace varnwick::shell {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string literal;
};

TEST(JsStringLiteral, EscapesWhatWouldBreakOrChangeScriptSource) {
  const Case cases[] = {
      {"plain", "Command x not found", "\"Command x not found\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line feed and carriage return", "a\nb\rc", "\"a\\u000Ab\\u000Dc\""},
      {"nul and delete", std::string("a\0b\x7f", 4), "\"a\\u0000b\\u007F\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
      {"script end tag stays text", "</script>", "\"</script>\""},
      {"valid multibyte kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"stray continuation byte", "a\x80z", "\"a\\uFFFDz\""},
      {"truncated sequence at end", "a\xE2\x80", "\"a\\uFFFD\\uFFFD\""},
      {"overlong slash", "\xC0\xAF", "\"\\uFFFD\\uFFFD\""},
      {"lone surrogates come back as themselves", "a\xED\xA0\x80z\xED\xBF\xBF", "\"a\\uD800z\\uDFFF\""},
      {"truncated surrogate", "\xED\xA0", "\"\\uFFFD\\uFFFD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},
      {"json object as text", R"({"code":"X","context":"a\"b"})", R"("{\"code\":\"X\",\"context\":\"a\\\"b\"}")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js_string_literal(c.text), c.literal) << c.name;
  }
}

}  // namespace
}  // namespace varnwick::shell
