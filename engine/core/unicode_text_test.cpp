#include "engine/core/unicode_text.h"

#include <gtest/gtest.h>

namespace varnwick {
namespace {

TEST(UnicodeText, FullUpperCaseIgnoresLocale) {
  EXPECT_EQ(to_upper_full("wtf/stra\xC3\x9F" "e"), "WTF/STRASSE");
  // The root locale: a dotless capital I, never the Turkish dotted one.
  EXPECT_EQ(to_upper_full("i"), "I");
  EXPECT_EQ(to_upper_full("\xC3\xA9"), "\xC3\x89");
}

}  // namespace
}  // namespace varnwick
