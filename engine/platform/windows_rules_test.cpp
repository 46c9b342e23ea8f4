#include "engine/platform/windows_rules.h"

#include <gtest/gtest.h>

#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::FakeGameFolder;
using testing::TempDir;

std::string text(ProcessStatus status) { return std::string(process_status_text(status)); }

TEST(StartupArguments, WindowsAbsolutePathRule) {
  struct Case {
    const char* path;
    bool absolute;
  };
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

TEST(TasklistOutputTest, Table) {
  struct Case {
    const char* name;
    std::string output;
    ProcessStatus status;
  };
  const Case cases[] = {
      {"client", "\"System\",\"4\",\"Services\",\"0\",\"144 K\"\r\n\"Wow.exe\",\"9000\",\"Console\",\"1\",\"2,000 K\"\r\n",
       ProcessStatus::running},
      {"upper case", "\"WOW.EXE\",\"9000\"\n", ProcessStatus::running},
      {"no client", "\"System\",\"4\"\n\"wow.exe.bak\",\"5\"\n\"wow.ex\",\"6\"\n\"wowx.exe\",\"7\"\n",
       ProcessStatus::not_running},
      {"row without closing quote still counts", "\"Wow.exe\n", ProcessStatus::not_running},
      {"empty", "", ProcessStatus::unknown},
      {"no row begins with a quote", "INFO: No tasks are running.\r\n\r\n", ProcessStatus::unknown},
      {"invalid UTF-8 elsewhere", "\"\xFF\xFE.exe\",\"1\"\n\"Wow.exe\",\"2\"\n", ProcessStatus::running},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(any_game_process_status(parse_tasklist_output(c.output))), text(c.status)) << c.name;
  }
}

class QueryOutputTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeGameFolder game{dir / "World of Warcraft"};
  std::string retail = game.product("_retail_").root();
  std::string classic = game.product("_classic_").root();
};

TEST_F(QueryOutputTest, Table) {
  struct Case {
    const char* name;
    std::string output;
    ProcessStatus status;
  };
  const Case cases[] = {
      {"only UNKNOWN", "UNKNOWN\r\n", ProcessStatus::unknown},
      {"own client then UNKNOWN", "P|" + retail + "/Wow.exe\r\nUNKNOWN\r\n", ProcessStatus::running},
      {"sibling client", "P|" + classic + "/WowClassic.exe\r\nDONE\r\n", ProcessStatus::not_running},
      {"cut short", "P|" + classic + "/WowClassic.exe\r\n", ProcessStatus::unknown},
      {"bare file name", "P|Wow.exe\nDONE\n", ProcessStatus::unknown},
      {"DONE must stand alone", "DONE \n", ProcessStatus::unknown},
      {"nothing running", "DONE\n", ProcessStatus::not_running},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(installation_process_status(parse_process_query_output(c.output), retail)), text(c.status))
        << c.name;
  }
}

TEST(RegQueryOutputTest, Table) {
  struct Case {
    std::string output;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Blizzard Entertainment\\World of Warcraft\r\n"
       "    InstallPath    REG_SZ    C:\\Program Files (x86)\\World of Warcraft\\\r\n\r\n",
       {"C:\\Program Files (x86)\\World of Warcraft\\"}},
      {"    InstallPath    REG_SZ    World of Warcraft\n", {}},
      {"    InstallPath    REG_EXPAND_SZ    C:\\x\n", {}},
      {"    InstallPath    REG_SZ\n", {}},
      {"    A    REG_SZ    D:\\One REG_SZ two\n    B    REG_SZ    \\\\srv\\share\n",
       {"D:\\One REG_SZ two", "\\\\srv\\share"}},
      {"    A    REG_SZ    C:\\\xFF\n", {"C:\\\xEF\xBF\xBD"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_reg_query_output(c.output), c.paths) << c.output;
}

}  // namespace
}  // namespace varnwick
