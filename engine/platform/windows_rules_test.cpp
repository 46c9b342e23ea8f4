/*
 * Checks two pure functions through tables of inputs and expected results: the syntax test for
 * absolute Windows paths and the conversion of FILETIME values to Unix nanoseconds. Neither calls
 * a Windows interface, so the tables run on any host.
 */
#include "engine/platform/windows_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace varnwick {
namespace {

TEST(StartupArguments, WindowsAbsolutePathRule) {
  struct Case {
    const char* path;
    bool absolute;
  };
  // The shortest drive form has three characters, "c:\"; "C:" lacks the root. "\\server\" fails
  // because the share name after the separator is empty.
  const Case cases[] = {
      {"C:\\Users\\me\\Data", true},
      {"c:\\", true},
      {"C:/Users/me", true},
      {"C:folder", false},
      {"C:", false},
      {"\\\\server\\share", true},
      {"\\\\server\\share\\dir", true},
      {"\\\\server/share", true},
      {"\\\\server", false},
      {"\\\\server\\", false},
      {"\\\\?\\C:\\Data", true},
      {"\\\\.\\pipe\\x", true},
      {"\\folder", false},
      {"/folder", false},
      {"folder\\sub", false},
      {"1:\\x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_absolute_windows_path(c.path), c.absolute) << c.path;
}

constexpr std::int64_t kEpoch = 116'444'736'000'000'000;

TEST(FiletimeToUnixNs, ConvertsFrom1970UntilSixtyFourBitsOfNanosecondsRunOut) {
  struct Case {
    std::int64_t filetime;
    std::optional<std::uint64_t> ns;
  };
  // At the last value that fits, 18446744073 seconds and 709551600 ns remain just within the
  // limit. One step more leaves room for only 18446744072 seconds, so the result is empty.
  const Case cases[] = {
      {kEpoch, 0},
      {kEpoch - 1, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {kEpoch + 1, 100},
      {kEpoch + 10'000'000, 1'000'000'000},
      {kEpoch + 17'040'672'000'000'000 + 1'234'567, 1'704'067'200'123'456'700},  // 2024-01-01
      // The last 100 ns step that fits: 18446744073709551600.
      {kEpoch + 184'467'440'737'095'516, 18'446'744'073'709'551'600ULL},
      {kEpoch + 184'467'440'737'095'517, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filetime_to_unix_ns(c.filetime), c.ns) << c.filetime;
  }
}

}  // namespace
}  // namespace varnwick
