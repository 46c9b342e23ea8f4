/*
 * Checks process detection in layers, from the name and status rules on hand-made values up to
 * full scans of a fake proc tree. ScriptedSource counts the client queries to show when detection
 * asks for them. ProcfsTest builds game folders, a Wine prefix and process entries in one
 * temporary folder and points the source at them. Injected faults stand for reads that fail or
 * processes that end midway. One test reads the machine's real /proc instead.
 */
#include "engine/scan/process_probe.h"

#include <gtest/gtest.h>

#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

using testing::FakeGameFolder;
using testing::FakeProc;
using testing::FakeWinePrefix;
using testing::TempDir;

// Comparing words rather than enum values makes a failed expectation readable.
std::string text(ProcessStatus status) { return std::string(process_status_text(status)); }

TEST(ProcessStatusTest, WrittenAsAMemberAfterTheOthers) {
  Json object = Json::object();
  object["inventory"] = 1;
  write_process_status(object, ProcessStatus::not_running);
  EXPECT_EQ(object.dump(), R"({"inventory":1,"processStatus":"not_running"})");
  // The second write replaces the value, so the object still has one such member.
  write_process_status(object, ProcessStatus::unknown);
  EXPECT_EQ(object.dump(), R"({"inventory":1,"processStatus":"unknown"})");
  Json fresh = Json::object();
  write_process_status(fresh, ProcessStatus::running);
  EXPECT_EQ(fresh.dump(), R"({"processStatus":"running"})");
}

// The false rows each break one rule: "wow.exe.bak" has the suffix "bak", "wow" has no dot, ".exe"
// has an empty stem, and the trailing space in "Wow.exe " makes the suffix "exe ".
TEST(GameImageNameTest, Table) {
  struct Case {
    const char* name;
    bool game;
  };
  const Case cases[] = {
      {"Wow.exe", true},         {"WOW.EXE", true},        {"WowClassic.exe", true}, {"wow-arm64.exe", true},
      {"WowForever.Exe", true},  {"wowb.exe", true},       {"wow.exe.bak", false},   {"wow.ex", false},
      {"wow.exee", false},       {"wowx.exe", false},      {"wo.exe", false},        {"wow", false},
      {".exe", false},           {"Wow.exe ", false},      {"Battle.net.exe", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_game_image_name(c.name), c.game) << c.name;
}

// The first row lists a client and still expects unknown, because an untaken list is refused
// before its names are looked at. The last row shows the opposite weight: a client found beats
// three unreadable processes.
TEST(AnyGameProcessStatusTest, Table) {
  struct Case {
    const char* name;
    ProcessListing listing;
    ProcessStatus status;
  };
  const Case cases[] = {
      {"not taken", {false, {"Wow.exe"}, 0}, ProcessStatus::unknown},
      {"empty list", {true, {}, 0}, ProcessStatus::unknown},
      {"no client", {true, {"explorer.exe", "bash"}, 0}, ProcessStatus::not_running},
      {"client", {true, {"explorer.exe", "WOW.EXE"}, 0}, ProcessStatus::running},
      {"unreadable process", {true, {"explorer.exe"}, 1}, ProcessStatus::unknown},
      {"client beside an unreadable process", {true, {"Wow.exe"}, 3}, ProcessStatus::running},
  };
  for (const Case& c : cases) EXPECT_EQ(text(any_game_process_status(c.listing)), text(c.status)) << c.name;
}

class InstallationStatusTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the folder has to come before the
  // game tree made inside it.
  TempDir dir;
  FakeGameFolder game{dir / "World of Warcraft"};
  std::string retail = game.product("_retail_").root();
  std::string classic = game.product("_classic_").root();
};

// All rows ask about `retail`. A client in its "bin" folder does not count, since only the direct
// parent is compared. "/Wow.exe" has the absolute parent "/", which is certainly another folder,
// so it gives not_running, while the relative paths leave the answer unknown.
TEST_F(InstallationStatusTest, Table) {
  struct Case {
    const char* name;
    GameClientQuery query;
    ProcessStatus status;
  };
  const Case cases[] = {
      {"own client", {true, {retail + "/Wow.exe"}, 0}, ProcessStatus::running},
      {"sibling client", {true, {classic + "/WowClassic.exe"}, 0}, ProcessStatus::not_running},
      {"client deeper inside", {true, {retail + "/bin/Wow.exe"}, 0}, ProcessStatus::not_running},
      {"own client among unknowns", {false, {classic + "/Wow.exe", retail + "/Wow.exe"}, 2}, ProcessStatus::running},
      {"own client spelled through ..", {true, {classic + "/../_retail_/Wow.exe"}, 0}, ProcessStatus::running},
      {"nothing", {true, {}, 0}, ProcessStatus::not_running},
      {"not finished", {false, {}, 0}, ProcessStatus::unknown},
      {"unreadable client", {true, {classic + "/Wow.exe"}, 1}, ProcessStatus::unknown},
      {"bare file name", {true, {"Wow.exe"}, 0}, ProcessStatus::unknown},
      {"relative folder", {true, {"_retail_/Wow.exe"}, 0}, ProcessStatus::unknown},
      {"no parent", {true, {"/"}, 0}, ProcessStatus::unknown},
      {"client at the root", {true, {"/Wow.exe"}, 0}, ProcessStatus::not_running},
  };
  for (const Case& c : cases) EXPECT_EQ(text(installation_process_status(c.query, retail)), text(c.status)) << c.name;
}

// A source whose answers a test sets, to see which questions the detection asks.
class ScriptedSource final : public ProcessSource {
 public:
  ProcessListing listing;
  GameClientQuery query;
  // Mutable because the counted method is const in the interface.
  mutable int queries = 0;
  ProcessListing list_processes() const override { return listing; }
  GameClientQuery query_game_clients() const override {
    ++queries;
    return query;
  }
};

TEST(DetectInstallationTest, QueryRunsOnlyWhenTheListDoesNotRuleClientsOut) {
  TempDir dir;
  ScriptedSource source;
  // The executable lies directly in `dir`, so the query would answer running for it. That makes a
  // not_running for the same root proof that the query was skipped.
  source.query = {true, {dir / "Wow.exe"}, 0};

  source.listing = {true, {"bash"}, 0};
  EXPECT_EQ(detect_installation_process(source, dir.path()), ProcessStatus::not_running);
  EXPECT_EQ(source.queries, 0);

  // A list that could not be taken does not rule anything out: the query decides.
  source.listing = {false, {}, 0};
  EXPECT_EQ(detect_any_game_process(source), ProcessStatus::unknown);
  EXPECT_EQ(detect_installation_process(source, dir.path()), ProcessStatus::running);
  EXPECT_EQ(source.queries, 1);

  source.listing = {true, {"Wow.exe"}, 0};
  // The list names a client, so the query runs, but its executable belongs to `dir` and not to the
  // folder below it.
  EXPECT_EQ(detect_installation_process(source, dir / "other"), ProcessStatus::not_running);
  EXPECT_EQ(source.queries, 2);
}

class ProcfsTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeWinePrefix prefix{dir / "prefix"};
  FakeGameFolder game = prefix.game_folder();
  std::string retail = game.product("_retail_").root();
  std::string classic = game.product("_classic_").root();
  FakeProc proc{dir / "proc"};
  ProcfsProcessSource source{dir / "proc"};

  // Background processes without a client. They keep the list from being empty, which alone would
  // make the answer unknown, so a not_running in these tests comes from names that were read and
  // ruled out.
  void add_ordinary_processes() {
    proc.process(1, {"/sbin/init", "splash"}, {"/sbin/init"})
        .kernel_thread(2)
        .process(300, {"/usr/bin/bash"}, {"/usr/bin/bash"})
        .process(301, {"C:\\windows\\system32\\services.exe"}, {dir / "prefix/drive_c/windows/system32/services.exe"})
        // A Linux program that happens to be called wow is no game client.
        .process(302, {"/usr/local/bin/wow", "--help"}, {"/usr/local/bin/wow"});
  }

  ProcessStatus any() const { return detect_any_game_process(source); }
  ProcessStatus in(const std::string& root) const { return detect_installation_process(source, root); }
};

TEST_F(ProcfsTest, WineClientRunsForItsOwnInstallationOnly) {
  add_ordinary_processes();
  proc.wine_client(4242, prefix.windows_path(retail) + "\\Wow.exe", retail + "/Wow.exe");
  EXPECT_EQ(text(any()), "running");
  EXPECT_EQ(text(in(retail)), "running");
  // The trailing slash must not matter, as both paths are compared by canonical key.
  EXPECT_EQ(text(in(retail + "/")), "running");
  EXPECT_EQ(text(in(classic)), "not_running");
  // The game folder is the parent of the product folder, so the client does not lie directly in
  // it.
  EXPECT_EQ(text(in(game.path())), "not_running");
}

TEST_F(ProcfsTest, ClientFoundThroughItsPrefixWhenItsMapsDoNotShowTheExecutable) {
  add_ordinary_processes();
  proc.wine_client_in_prefix(4242, prefix.windows_path(classic) + "\\WOWCLASSIC.EXE", prefix.path());
  // Only the parent folder takes part in the comparison, so the upper-case file name in argv[0]
  // does no harm.
  EXPECT_EQ(text(in(classic)), "running");
  EXPECT_EQ(text(in(retail)), "not_running");
}

TEST_F(ProcfsTest, ClientFoundThroughTheHomeDefaultPrefix) {
  FakeWinePrefix home_prefix(dir / "home/.wine");
  std::string root = home_prefix.game_folder().product("_retail_").root();
  // No mapped files and no WINEPREFIX, so the path can come only from HOME with ".wine" added.
  proc.process(77, {home_prefix.windows_path(root) + "\\Wow.exe"}, {}, {"HOME=" + (dir / "home")});
  EXPECT_EQ(text(in(root)), "running");
  EXPECT_EQ(text(in(retail)), "not_running");
}

TEST_F(ProcfsTest, MappedExecutableMatchedIgnoringCase) {
  // The folder in argv[0] differs from the real one. Just its last component is used to pick the
  // mapping, and the mapping supplies the folder.
  proc.wine_client(10, "C:\\GAMES\\WOW.EXE", retail + "/Wow.exe");
  EXPECT_EQ(text(in(retail)), "running");
}

TEST_F(ProcfsTest, NoClientRunning) {
  add_ordinary_processes();
  EXPECT_EQ(text(any()), "not_running");
  EXPECT_EQ(text(in(retail)), "not_running");
}

TEST_F(ProcfsTest, NothingToListIsUnknown) {
  EXPECT_EQ(text(any()), "unknown");  // an empty process list
  // A kernel thread has no command line and adds no name, so the list still counts as empty.
  proc.kernel_thread(2);
  EXPECT_EQ(text(any()), "unknown");
  ProcfsProcessSource missing(dir / "no-proc");
  EXPECT_EQ(text(detect_any_game_process(missing)), "unknown");
  // The untaken list does not rule clients out, so the query runs too. It cannot list the folder
  // either and stays unfinished.
  EXPECT_EQ(text(detect_installation_process(missing, retail)), "unknown");
}

TEST_F(ProcfsTest, ListingThatFailsIsUnknown) {
  add_ordinary_processes();
  testing::ScopedFaults faults;
  // The fault holds from the first call on because the listing and the client query each list the
  // directory themselves.
  faults->fail_from(platform::Op::list_directory, 1, EACCES);
  EXPECT_EQ(text(any()), "unknown");
  EXPECT_EQ(text(in(retail)), "unknown");
}

TEST_F(ProcfsTest, ProcessThatCannotBeReadMakesItUnknown) {
  add_ordinary_processes();
  proc.unreadable(500);
  EXPECT_EQ(text(any()), "unknown");
  // Process 500 might be a client of any installation, so it is counted by both scans.
  EXPECT_EQ(text(in(retail)), "unknown");
  // A client of the installation asked about still counts.
  proc.wine_client(4242, prefix.windows_path(retail) + "\\Wow.exe", retail + "/Wow.exe");
  EXPECT_EQ(text(in(retail)), "running");
}

TEST_F(ProcfsTest, ClientWhoseExecutableCannotBeToldIsUnknown) {
  add_ordinary_processes();
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*make)(FakeProc&, const std::string& windows_exe, const std::string& host_exe);
  };
  const Case cases[] = {
      {"maps and environ unreadable",
       [](FakeProc& p, const std::string& w, const std::string& h) {
         p.wine_client(9, w, h).unreadable(9, "maps").unreadable(9, "environ");
       }},
      {"no mapping, no prefix, no home",
       [](FakeProc& p, const std::string& w, const std::string&) { p.process(9, {w}); }},
      {"no mapping, relative argv[0]",
       [](FakeProc& p, const std::string&, const std::string& h) { p.wine_client_in_prefix(9, "Wow.exe", h); }},
      {"two different executables of that name mapped",
       [](FakeProc& p, const std::string& w, const std::string& h) {
         // Gives ".../Wow.exe" and ".../Wow.exe.old/Wow.exe", two paths with the same last name.
         // The maps cannot decide, and no prefix is given to fall back on.
         p.process(9, {w}, {h, h + ".old/Wow.exe"});
       }},
  };
  for (const Case& c : cases) {
    // The cases share process id 9, so what the case before left must go first.
    proc.remove(9);
    c.make(proc, prefix.windows_path(classic) + "\\Wow.exe", classic + "/Wow.exe");
    EXPECT_EQ(text(any()), "running") << c.name;
    // The client belongs to `classic`, yet the answer for `retail` is unknown, because without a
    // path it cannot be ruled out.
    EXPECT_EQ(text(in(retail)), "unknown") << c.name;
  }
}

TEST_F(ProcfsTest, UnreadableMapsFallsBackToThePrefix) {
  // The mapping cannot be read, so the answer has to come from argv[0] and the prefix.
  proc.wine_client_in_prefix(9, prefix.windows_path(retail) + "\\Wow.exe", prefix.path()).unreadable(9, "maps");
  EXPECT_EQ(text(in(retail)), "running");
}

TEST_F(ProcfsTest, MappedPathWithEscapedNewline) {
  std::string odd_game = dir / ("odd" + std::string(testing::kNewlineName));
  std::string root = FakeGameFolder(odd_game).product("_retail_").root();
  // The folder in argv[0] has nothing to do with `root`, so a match depends on the newline being
  // restored in the mapped path.
  proc.wine_client(9, "C:\\x\\Wow.exe", root + "/Wow.exe");
  EXPECT_EQ(text(in(root)), "running");
}

TEST_F(ProcfsTest, DeletedExecutableIsNotTakenFromMaps) {
  // The path without its suffix would lie in `retail`, so taking it would give running.
  proc.process(9, {"C:\\x\\Wow.exe"}, {retail + "/Wow.exe (deleted)"});
  EXPECT_EQ(text(in(retail)), "unknown");
}

TEST_F(ProcfsTest, ClientThatEndsWhileReadIsLeftOut) {
  // Opens: the listing reads the command line (1); the query reads it again (2), then maps (3).
  struct Case {
    int err;
    const char* status;
  };
  const Case cases[] = {
      {ESRCH, "not_running"},  // the process ended: no client is left
      {EACCES, "unknown"},     // it is there but cannot be read, and its prefix tells nothing
      {ENOENT, "unknown"},     // a file missing from a process that is still there
  };
  // The only process here, since others would add opens and shift the third one away from maps.
  proc.wine_client(9, "C:\\x\\Wow.exe", retail + "/Wow.exe");
  for (const Case& c : cases) {
    // Made anew for each case, so the count of opens starts again at the beginning.
    testing::ScopedFaults faults;
    faults->fail_nth(platform::Op::open_read, 3, c.err);
    EXPECT_EQ(text(in(retail)), c.status) << c.err;
    // ESRCH ends the work on this process after three opens. The other errors leave it standing,
    // and the fourth open is its environ.
    EXPECT_EQ(faults->calls(platform::Op::open_read), c.err == ESRCH ? 3 : 4) << c.err;
  }
}

TEST(HostProbeTest, ThisMachineRunsNoClient) {
  HostSystemProbe probe;
  // Holds only on a machine whose process names can all be read and where no client runs. One
  // unreadable command line would make it unknown.
  EXPECT_EQ(text(probe.detect_any_game_process()), "not_running");
  TempDir dir;
  EXPECT_EQ(text(probe.detect_installation_process(dir.path())), "not_running");
}

TEST(HostProbeTest, ReadsTheProcFileSystemItIsGiven) {
  TempDir dir;
  FakeGameFolder game(dir / "game");
  const std::string retail = game.product("_retail_").root();
  const std::string classic = game.product("_classic_").root();
  FakeProc proc(dir / "proc");
  // The process exists in the fake tree alone, so running shows that the given root reached the
  // source.
  proc.wine_client(9, "C:\\x\\Wow.exe", retail + "/Wow.exe");
  HostSystemProbe probe(proc.root());
  EXPECT_EQ(text(probe.detect_any_game_process()), "running");
  EXPECT_EQ(text(probe.detect_installation_process(retail)), "running");
  EXPECT_EQ(text(probe.detect_installation_process(classic)), "not_running");
}

TEST(FakeSystemProbeTest, AnswersAsSetAndRecordsRoots) {
  testing::FakeSystemProbe probe;
  probe.set_locations({"/a", "/b"}).set_any(ProcessStatus::unknown).set_installation("/r", ProcessStatus::running);
  const SystemProbe& as_probe = probe;
  EXPECT_EQ(as_probe.default_install_locations(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(as_probe.detect_any_game_process(), ProcessStatus::unknown);
  EXPECT_EQ(as_probe.detect_installation_process("/r"), ProcessStatus::running);
  // The fake does not treat "/r/" as "/r": the spelling that was not set gets not_running, and
  // both are recorded as asked.
  EXPECT_EQ(as_probe.detect_installation_process("/r/"), ProcessStatus::not_running);
  EXPECT_EQ(probe.asked_roots(), (std::vector<std::string>{"/r", "/r/"}));
  EXPECT_EQ(probe.any_calls(), 1);
  EXPECT_EQ(probe.location_calls(), 1);
}

}  // namespace
}  // namespace varnwick
