/*
 * Runs the three parsers over tables of raw tool output. The two process tables pass the parsed
 * result on to the status functions, so they check what is concluded from the output and not only
 * which fields were filled. The registry table compares the returned paths directly.
 */
#include "engine/scan/windows_answers.h"

#include <gtest/gtest.h>

#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::FakeGameFolder;
using testing::TempDir;

// Statuses are compared as text so that a failed expectation prints a readable word.
std::string status_text(ProcessStatus status) { return std::string(process_status_text(status)); }

TEST(TasklistOutputTest, Table) {
  struct Case {
    const char* name;
    std::string output;
    ProcessStatus status;
  };
  // The image name must match whole, in either case: wow.exe.bak, wow.ex and wowx.exe do not
  // count. An unclosed row adds an empty name, which matches no client but keeps the list from
  // being empty, hence not_running where output without rows gives unknown.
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
    EXPECT_EQ(status_text(any_game_process_status(parse_tasklist_output(c.output))), status_text(c.status)) << c.name;
  }
}

// Members initialize in declaration order and build on each other: the folder lies in dir, and
// both product roots come from game. Keep that order.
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
  // A client found under the asked root gives running even without DONE. Its absence counts as
  // not_running only when DONE arrived and every path could be placed, so a cut-off answer or a
  // bare file name gives unknown.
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
    // The question is always about retail, which makes the classic client a sibling.
    EXPECT_EQ(status_text(installation_process_status(parse_process_query_output(c.output), retail)), status_text(c.status))
        << c.name;
  }
}

TEST(RegQueryOutputTest, Table) {
  struct Case {
    std::string output;
    std::vector<std::string> paths;
  };
  // A relative value, another value type and an empty value each yield no path. The byte 0xFF
  // comes back as EF BF BD, the UTF-8 form of U+FFFD.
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
