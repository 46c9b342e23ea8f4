// Start-up as the user meets it: the real program run as a process, without a display.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lib/startup_args.h"
#include "app/lib/startup_message.h"
#include "app/lib/startup_thread.h"
#include "app/shell/shell_api.h"
#include "engine/platform/windows_rules.h"
#include "tests/support/temp_dir.h"

// The process's own environment block as POSIX defines it: an array of "NAME=value" strings closed
// by a null pointer.
extern char** environ;

namespace varnwick::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What a finished run left behind. An exit_code of -1 means the program could not be started at
// all.
struct Outcome {
  int exit_code = -1;
  // Stays empty when the caller sends standard output to a path of its own.
  std::string out;
  std::string err;
};

// The environment of this test without any display, plus `extra` ("NAME=value").
std::vector<std::string> headless_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Each prefix includes its "=", so LANGUAGE, for one, is not taken for LANG. The locale
    // variables go too, because the tests compare English texts unless they name a locale
    // themselves.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("GDK_BACKEND=") ||
        entry.starts_with("LC_ALL=") || entry.starts_with("LC_MESSAGES=") || entry.starts_with("LANG=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  // With no DISPLAY, the x11 backend cannot open one; this keeps a Wayland session out too.
  env.emplace_back("GDK_BACKEND=x11");
  // Added after the filter, so a locale given here does not compete with one inherited from the
  // developer's session.
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// Runs the program to its end and collects its exit code and output. Input comes from /dev/null,
// and output goes to files instead of pipes, so a program that writes a lot cannot block on a full
// pipe while the test waits for it to finish.
Outcome run_program(const std::string& binary, const std::vector<std::string>& args,
                    const std::string& stdout_path = "", const std::vector<std::string>& extra_env = {}) {
  TempDir capture;
  std::string out_file = stdout_path.empty() ? capture / "out" : stdout_path;
  std::string err_file = capture / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  // The first entry is the program path by convention; app_entry starts reading at index 1.
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers borrow the strings' own storage, so argv_text must not grow or change from here
  // until the program has been spawned. The same holds for env_text below.
  for (auto& a : argv_text) argv.push_back(a.data());
  // The array carries no length; the null pointer marks its end.
  argv.push_back(nullptr);
  std::vector<std::string> env_text = headless_environment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // Failure comes back as the returned error number, not through errno. The path is used as given,
  // without a search through PATH.
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << binary;
    return outcome;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal gives 128 plus the signal's number, as in a shell: an abort (6)
  // shows as 134, which cannot pass for one of the exit codes 0, 1, 2 or 101 of start-up.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A path chosen by the caller is not read back: /dev/full, for one, yields NUL bytes without
  // end.
  if (stdout_path.empty()) outcome.out = testing::read_file(out_file);
  outcome.err = testing::read_file(err_file);
  return outcome;
}

const std::string kBinary = VARNWICK_BINARY;
// Beside the program, the same place where start-up looks for it.
const std::string kModule = (fs::path(VARNWICK_BINARY).parent_path() / VARNWICK_SHELL_MODULE_NAME).string();

// A copy of the program in a folder of its own, with or without the window module beside it.
class InstalledCopy {
 public:
  // The program is copied, not linked: start-up resolves /proc/self/exe to a real path, so a
  // symbolic link would lead it back to the original folder and the module there.
  explicit InstalledCopy(bool with_module) {
    fs::copy_file(kBinary, binary(), fs::copy_options::overwrite_existing);
    if (with_module) fs::copy_file(kModule, dir_ / VARNWICK_SHELL_MODULE_NAME);
  }
  std::string binary() const { return dir_ / "varnwick"; }
  const TempDir& dir() const { return dir_; }

 private:
  // Holds the copied files, so the copy must outlive the runs made with it.
  TempDir dir_;
};

// The version request is answered before the module is looked for, so the bare copy must behave
// exactly like the complete one.
TEST(StartupProcess, VersionAlonePrintsTheVersionEvenWithoutTheRuntime) {
  InstalledCopy bare(/*with_module=*/false);
  for (const std::string& binary : {kBinary, bare.binary()}) {
    Outcome outcome = run_program(binary, {"--version"});
    EXPECT_EQ(outcome.exit_code, 0) << binary;
    EXPECT_EQ(outcome.out, "Varnwick 1.1.0\n");
    EXPECT_EQ(outcome.err, "");
  }
}

// Writes to /dev/full fail for lack of space. The text may first sit in the output buffer, so the
// failure can surface as late as the flush, and print_version checks both steps.
TEST(StartupProcess, VersionThatCannotBeWrittenEndsWith101) {
  Outcome outcome = run_program(kBinary, {"--version"}, "/dev/full");
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_TRUE(outcome.err.starts_with("Varnwick: ")) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("\n"));
}

// With no window module there is no box: its text follows the error line on standard error.
const std::string kMissingRuntimeText =
    "The WebKitGTK 4.1 runtime could not be found.\n\n"
    "Install the Debian package libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). Then start Varnwick "
    "again.\n\n"
    "https://packages.debian.org/libwebkit2gtk-4.1-0\n";

// The module is loaded before the arguments are read, so even a wrong command line ends with 2
// here. "--version" followed by "x" belongs in the list because a second argument makes it no
// version request.
TEST(StartupProcess, MissingRuntimeEndsWith2BeforeAnyArgumentIsChecked) {
  InstalledCopy bare(/*with_module=*/false);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--version", "x"}, {"--data-dir"}, {"--bogus"}}) {
    Outcome outcome = run_program(bare.binary(), args);
    EXPECT_EQ(outcome.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(outcome.err.starts_with("Varnwick: WebView2: ")) << outcome.err;
    std::size_t line_end = outcome.err.find('\n');
    ASSERT_NE(line_end, std::string::npos) << outcome.err;
    // The wording of this line is the loader's own, so only the file name within it is checked.
    EXPECT_NE(outcome.err.substr(0, line_end).find(VARNWICK_SHELL_MODULE_NAME), std::string::npos) << outcome.err;
    // The box text has CR LF line ends; show_startup_error drops the CR before writing it here, so
    // plain LF is expected.
    EXPECT_EQ(outcome.err.substr(line_end + 1), kMissingRuntimeText);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(StartupProcess, MissingRuntimeTextOnStandardErrorIsInTheUsersLanguage) {
  InstalledCopy bare(/*with_module=*/false);
  struct Case {
    const char* locale;
    const char* message;
  };
  // Both LANG and LC_ALL are used to name a locale, and Italian stands for a language without
  // texts of its own, which falls back to English.
  const Case cases[] = {
      {"LANG=es_ES.UTF-8", "No se ha encontrado el entorno de ejecución WebKitGTK 4.1.\n\n"},
      {"LANG=fr_FR.UTF-8", "L’environnement d’exécution WebKitGTK 4.1 est introuvable.\n\n"},
      {"LC_ALL=de_DE.UTF-8", "Die Laufzeitumgebung WebKitGTK 4.1 wurde nicht gefunden.\n\n"},
      {"LANG=it_IT.UTF-8", "The WebKitGTK 4.1 runtime could not be found.\n\n"},
  };
  for (const Case& c : cases) {
    // The locale is the only one of the three variables the program sees, since the inherited ones
    // were filtered out.
    Outcome outcome = run_program(bare.binary(), {}, "", {c.locale});
    EXPECT_EQ(outcome.exit_code, 2) << c.locale;
    std::size_t line_end = outcome.err.find('\n');
    ASSERT_NE(line_end, std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.err.substr(line_end + 1).starts_with(c.message)) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("\nhttps://packages.debian.org/libwebkit2gtk-4.1-0\n")) << outcome.err;
  }
}

// The file exists but is no shared library, so the loader finds it and refuses it. That must end
// like an absent module, with the loader's text naming the full path.
TEST(StartupProcess, UnusableModuleIsAMissingRuntimeWithTheLoaderText) {
  InstalledCopy bare(/*with_module=*/false);
  testing::write_file(bare.dir() / VARNWICK_SHELL_MODULE_NAME, "not a library");
  Outcome outcome = run_program(bare.binary(), {});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_TRUE(outcome.err.starts_with("Varnwick: WebView2: ")) << outcome.err;
  EXPECT_NE(outcome.err.find(bare.dir() / VARNWICK_SHELL_MODULE_NAME), std::string::npos) << outcome.err;
}

// This module loads and has the entry point, but ShellModule::load refuses its function table.
TEST(StartupProcess, ModuleOfAnotherVersionIsAMissingRuntime) {
  InstalledCopy stale(/*with_module=*/false);
  fs::copy_file(VARNWICK_STALE_SHELL_MODULE, stale.dir() / VARNWICK_SHELL_MODULE_NAME);
  Outcome outcome = run_program(stale.binary(), {});
  EXPECT_EQ(outcome.exit_code, 2);
  // Here the whole output can be compared, since the refusal is the program's own text and not the
  // loader's.
  EXPECT_EQ(outcome.err,
            "Varnwick: WebView2: " + std::string(stale.dir() / VARNWICK_SHELL_MODULE_NAME) +
                ": incompatible window module\n" + kMissingRuntimeText);
}

// These runs use the complete program, so they get past the module and fail in
// read_data_dir_argument.
TEST(StartupProcess, ArgumentErrorsEndWith1AndTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows also fix the order of the checks. The first argument must be "--data-dir" exactly, in
  // lower case and without "=value"; then a value must follow, then it must be absolute, and only
  // then are surplus arguments refused. So "relative" with "extra" reports the path, while
  // "/tmp/x" with "extra" reports the extra argument.
  const Case cases[] = {
      {{"--version", "x"}, "Unknown argument"},
      {{"--version", "--data-dir", "/tmp"}, "Unknown argument"},
      {{"--DATA-DIR", "/tmp/x"}, "Unknown argument"},
      {{"--data-dir=/tmp/x"}, "Unknown argument"},
      {{"/tmp/x"}, "Unknown argument"},
      {{"--data-dir"}, "Missing --data-dir value"},
      {{"--data-dir", "relative/dir"}, "--data-dir requires an absolute path"},
      {{"--data-dir", ""}, "--data-dir requires an absolute path"},
      {{"--data-dir", "C:\\Users\\x"}, "--data-dir requires an absolute path"},
      {{"--data-dir", "relative", "extra"}, "--data-dir requires an absolute path"},
      {{"--data-dir", "/tmp/x", "extra"}, "Unexpected argument"},
      {{"--data-dir", "/tmp/x", "--data-dir", "/tmp/y"}, "Unexpected argument"},
  };
  for (const Case& c : cases) {
    Outcome outcome = run_program(kBinary, c.args);
    EXPECT_EQ(outcome.exit_code, 1) << ::testing::PrintToString(c.args);
    // An exact match also shows that no box text follows: with the module loaded the box goes
    // through the module and is not written here.
    EXPECT_EQ(outcome.err, "Varnwick: " + c.message + "\n") << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.out, "");
  }
}

// The relative path makes both kinds of build stop at an argument error, before a window is tried;
// the message tells which argument was refused.
TEST(StartupProcess, AutomationFlagIsAcceptedOnlyByAnAutomationBuild) {
  Outcome outcome = run_program(kBinary, {"--automation", "--data-dir", "relative"});
  EXPECT_EQ(outcome.exit_code, 1);
#ifdef VARNWICK_AUTOMATION
  // Taken off the front; the remaining arguments follow the usual rules.
  EXPECT_EQ(outcome.err, "Varnwick: --data-dir requires an absolute path\n");
#else
  // Without automation support the flag is an ordinary first argument and not "--data-dir".
  EXPECT_EQ(outcome.err, "Varnwick: Unknown argument\n");
#endif
}

// Past the arguments the next step needs a display; its failure shows that the data directory
// was accepted, and the folder must not have been created on the way.
void expect_accepted_until_the_window(const Outcome& outcome) {
  // Argument errors end with 1 as well, so the code alone proves nothing; the checks below rule
  // out each of their messages.
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(outcome.err.starts_with("Varnwick: ")) << outcome.err;
  for (const char* argument_error : {"Unknown argument", "Missing --data-dir value",
                                     "--data-dir requires an absolute path", "Unexpected argument"}) {
    EXPECT_EQ(outcome.err.find(argument_error), std::string::npos) << outcome.err;
  }
  // This word opens the line for a module that could not be loaded, so its absence shows that
  // start-up got past that step.
  EXPECT_EQ(outcome.err.find("WebView2"), std::string::npos) << outcome.err;
}

// The default directory lies beside the executable, so the test runs a copy in its own folder.
// Beside the built program, a directory left by another run could make the last check fail.
TEST(StartupProcess, WithoutArgumentsTheDataDirectoryIsNotCreated) {
  InstalledCopy copy(/*with_module=*/true);
  Outcome outcome = run_program(copy.binary(), {});
  expect_accepted_until_the_window(outcome);
  EXPECT_FALSE(fs::exists(copy.dir() / "VarnwickData"));
}

TEST(StartupProcess, AbsoluteDataDirThatDoesNotExistIsAcceptedAndNotCreated) {
  TempDir dir;
  std::string data_dir = dir / "missing/VarnwickData";
  Outcome outcome = run_program(kBinary, {"--data-dir", data_dir});
  expect_accepted_until_the_window(outcome);
  // Looks at the parent, so a run that made only the first of the two missing folders would be
  // caught too.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Calls the parser directly and so also covers the rule for absolute paths that this system does
// not use, passed in as a function.
TEST(StartupArguments, DataDirectoryFromTheCommandLine) {
  using Args = std::vector<std::string>;
  // The parser sees a span over the temporary vector, which lives until the call is over; an
  // accepted path comes back as a copy of its own.
  auto read = [](const Args& args) { return read_data_dir_argument(args, is_absolute_path); };
  // The outer value says the command line was accepted, the inner one whether it named a
  // directory.
  EXPECT_FALSE(read({}).value().has_value());
  // Exactly as passed: not canonicalized.
  EXPECT_EQ(read({"--data-dir", "/a/../b//c/"}).value(), std::optional<std::string>("/a/../b//c/"));
  EXPECT_EQ(read({"--data-dir", "/a", "x"}).error(), "Unexpected argument");
  EXPECT_EQ(read({"--data-dir", "a"}).error(), "--data-dir requires an absolute path");
  // The same command line under the Windows rule.
  EXPECT_EQ(read_data_dir_argument(Args{"--data-dir", "D:\\Data"}, is_absolute_windows_path).value(),
            std::optional<std::string>("D:\\Data"));
  // The verdict depends on the rule passed in: "/data" is absolute here but refused by the Windows
  // rule.
  EXPECT_EQ(read_data_dir_argument(Args{"--data-dir", "/data"}, is_absolute_windows_path).error(),
            "--data-dir requires an absolute path");
}

// Case, a trailing "=" or a second argument each make it something else, which start-up then
// treats as an ordinary command line.
TEST(StartupArguments, VersionRequestIsTheOnlyArgumentExactly) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(is_version_request(Args{"--version"}));
  EXPECT_FALSE(is_version_request(Args{"--version", "x"}));
  EXPECT_FALSE(is_version_request(Args{"--Version"}));
  EXPECT_FALSE(is_version_request(Args{"--version="}));
  EXPECT_FALSE(is_version_request(Args{}));
}

// A leading "/" is the whole rule, so the drive path and the empty string are relative.
TEST(StartupArguments, HostAbsolutePathRule) {
  EXPECT_TRUE(is_absolute_path("/"));
  EXPECT_TRUE(is_absolute_path("/home/me/Data"));
  EXPECT_FALSE(is_absolute_path("home/me"));
  EXPECT_FALSE(is_absolute_path("./x"));
  EXPECT_FALSE(is_absolute_path("C:\\x"));
  EXPECT_FALSE(is_absolute_path(""));
}

TEST(StartupArguments, DefaultDataDirectoryBesideTheExecutable) {
  EXPECT_EQ(default_data_directory("/opt/varnwick/varnwick"), "/opt/varnwick/VarnwickData");
  // The part before the slash is empty and stands for the root folder; joining it must give one
  // slash, not two.
  EXPECT_EQ(default_data_directory("/varnwick"), "/VarnwickData");
  // "/" is the root itself, while the empty path and the bare name contain no slash; in all three
  // there is no folder to put the data beside.
  for (const char* no_parent : {"/", "", "varnwick"}) {
    auto result = default_data_directory(no_parent);
    ASSERT_FALSE(result.has_value()) << no_parent;
    EXPECT_EQ(result.error(), AppError("STORAGE_UNAVAILABLE", "errors.storage"));
    // This is the text start-up prints after "Varnwick: " when no default directory can be found.
    EXPECT_EQ(result.error().display(), "STORAGE_UNAVAILABLE");
  }
}

TEST(StartupMessage, LanguageFromTheLocale) {
  struct Case {
    const char* locale;
    UiLanguage language;
  };
  // "den_XX" shows that the whole part before the separator is compared, not just its first two
  // letters. "C.UTF-8" is cut at the dot and, like "POSIX" and the empty value, gives English.
  const Case cases[] = {
      {"de_DE.UTF-8", UiLanguage::german}, {"es_ES.UTF-8", UiLanguage::spanish}, {"es", UiLanguage::spanish},
      {"fr_CA", UiLanguage::french},       {"it_IT.UTF-8", UiLanguage::english}, {"C.UTF-8", UiLanguage::english},
      {"POSIX", UiLanguage::english},      {"den_XX", UiLanguage::english},      {"", UiLanguage::english},
  };
  for (const Case& c : cases) EXPECT_EQ(ui_language_of(c.locale), c.language) << c.locale;
}

// Restores the locale variables a test changes.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so that the destructor can
      // remove it again instead of leaving it empty.
      saved_.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // Runs however the test is left, so a failed check does not pass its locale on to later tests in
  // the same process.
  ~LocaleEnvironment() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  // A null pointer removes the variable, while "" sets it to an empty value; the tests need both,
  // as user_ui_language must skip either.
  static void set(const char* lc_all, const char* lc_messages, const char* lang) {
    const char* values[] = {lc_all, lc_messages, lang};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (values[i] != nullptr) {
        ::setenv(kNames[i], values[i], 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

 private:
  // The order is shared: saved_ and the values in set are matched to these names by index.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(StartupMessage, LanguageIsTheFirstNonEmptyLocaleVariable) {
  // Must come before the first set, since it saves the values it finds when it is built.
  LocaleEnvironment restore;
  LocaleEnvironment::set("fr_FR.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8");
  EXPECT_EQ(user_ui_language(), UiLanguage::french);
  // An empty LC_ALL is passed over and LC_MESSAGES decides.
  LocaleEnvironment::set("", "es_ES.UTF-8", "de_DE.UTF-8");
  EXPECT_EQ(user_ui_language(), UiLanguage::spanish);
  LocaleEnvironment::set(nullptr, nullptr, "de_DE.UTF-8");
  EXPECT_EQ(user_ui_language(), UiLanguage::german);
  // Italian has no texts, yet the search ends at LC_ALL: the result is English, not the German of
  // LANG.
  LocaleEnvironment::set("it_IT.UTF-8", nullptr, "de_DE.UTF-8");
  EXPECT_EQ(user_ui_language(), UiLanguage::english);
  LocaleEnvironment::set(nullptr, nullptr, nullptr);
  EXPECT_EQ(user_ui_language(), UiLanguage::english);
}

// The box names this platform's web view and the package that brings it.
TEST(StartupMessage, TextIsMessageHintAndAddressSeparatedByBlankLines) {
  // Spelled out again, so that a change to the constant has to be repeated here on purpose.
  const std::string address = "https://packages.debian.org/libwebkit2gtk-4.1-0";
  EXPECT_EQ(kRuntimeDownloadAddress, address);
  EXPECT_EQ(startup_error_text(UiLanguage::english, true),
            "The WebKitGTK 4.1 runtime could not be found.\r\n\r\n"
            "Install the Debian package libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). Then start "
            "Varnwick again.\r\n\r\n" +
                address);
  // Only the opening message differs from the text above; hint and address stay the same.
  EXPECT_EQ(startup_error_text(UiLanguage::english, false),
            "Varnwick could not start. If WebKitGTK is the cause, install or repair the runtime.\r\n\r\n"
            "Install the Debian package libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). Then start "
            "Varnwick again.\r\n\r\n" +
                address);
  EXPECT_EQ(startup_error_text(UiLanguage::spanish, false),
            "No se ha podido iniciar Varnwick. Si el problema es WebKitGTK, instala o repara el entorno de "
            "ejecución.\r\n\r\n"
            "Instala el paquete de Debian libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). Después, "
            "vuelve a abrir Varnwick.\r\n\r\n" +
                address);
  EXPECT_EQ(startup_error_text(UiLanguage::german, true),
            "Die Laufzeitumgebung WebKitGTK 4.1 wurde nicht gefunden.\r\n\r\n"
            "Installieren Sie das Debian-Paket libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). Starten "
            "Sie Varnwick anschließend erneut.\r\n\r\n" +
                address);
  EXPECT_EQ(startup_error_text(UiLanguage::french, false),
            "Impossible de démarrer Varnwick. Si WebKitGTK est en cause, installez ou réparez l’environnement "
            "d’exécution.\r\n\r\n"
            "Installez le paquet Debian libwebkit2gtk-4.1-0 (sudo apt install libwebkit2gtk-4.1-0). Relancez "
            "ensuite Varnwick.\r\n\r\n" +
                address);
  // No text names the other platform's web view or its program file.
  for (UiLanguage language : {UiLanguage::english, UiLanguage::spanish, UiLanguage::french, UiLanguage::german}) {
    for (bool missing : {true, false}) {
      const std::string text = startup_error_text(language, missing);
      // The check covers the box text alone. The error line that start-up writes before it does
      // contain "WebView2".
      for (const char* foreign : {"WebView2", "Microsoft", ".exe"}) {
        EXPECT_EQ(text.find(foreign), std::string::npos) << text;
      }
    }
  }
}

TEST(StartupThread, RunsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack_size = 0;
  pthread_t caller = pthread_self();
  bool on_other_thread = false;
  // The work writes its findings through references that are read right after the call, so the
  // test relies on the call returning only once the work is done.
  auto result = run_on_startup_thread([&] {
    on_other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    // A failure here leaves the lambda, not the test; stack_size then stays 0 and the comparison
    // at the end fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(on_other_thread);
  // At least, not exactly: the stack the system provides may be larger than the one asked for.
  EXPECT_GE(stack_size, kStartupThreadStack);
}

// An exception that escaped from a thread's function would end the process, so it has to arrive as
// a value. Start-up answers it with a message of its own and exit code 101.
TEST(StartupThread, AnExceptionInTheWorkIsAPanic) {
  auto result = run_on_startup_thread([] { throw std::bad_alloc(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StartupThreadFailure::panicked);
}

}  // namespace
}  // namespace varnwick::app
