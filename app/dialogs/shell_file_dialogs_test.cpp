// The dialogs as the program reaches them: through the window module's table, here a fake one.
#include "app/dialogs/shell_file_dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/dialogs/browse_path.h"
#include "app/lib/shell_host.h"

namespace varnwick::app {
namespace {

// What the fake module was asked, copied while the request was still valid.
struct SeenRequest {
  int kind = -1;
  void* parent = nullptr;
  std::string title;
  std::optional<std::string> start_folder;
  std::vector<FileFilter> filters;
  std::optional<std::string> proposed_name;
};

std::mutex g_mutex;  // guards g_module: the dispatcher calls the fake from its workers

// Script and record in one: script sets answer and answer_path, and the callbacks fill in the
// rest. It has to be global because run_file_dialog and free_text are plain functions that receive
// no context pointer.
struct FakeModule {
  int calls = 0;
  SeenRequest seen;
  int answer = 0;
  const char* answer_path = nullptr;  // handed out as a malloc'd copy
  // Counts only non-null texts, so a null passed to the fake's free function does not show up
  // here.
  int freed = 0;
  std::vector<std::pair<bool, std::string>> replies;
};
FakeModule g_module;

// Keeps null apart from an empty string: null gives nullopt, while "" gives an optional holding
// "".
std::optional<std::string> text_or_none(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// Copies the strings out instead of keeping the request, whose pointers are only borrowed from
// run's local vectors and the caller's options and dangle after the call.
int fake_run_file_dialog(const VarnwickShellDialogRequest* request, char** path) {
  std::lock_guard lock(g_mutex);
  ++g_module.calls;
  SeenRequest& seen = g_module.seen;
  seen.kind = request->kind;
  seen.parent = request->parent_window;
  // The marker makes a null title differ from an empty one, which the test with absent options
  // relies on.
  seen.title = request->title ? request->title : "<null>";
  seen.start_folder = text_or_none(request->start_folder);
  seen.proposed_name = text_or_none(request->proposed_name);
  seen.filters.clear();
  for (std::size_t i = 0; i < request->filter_count; ++i) {
    FileFilter filter{request->filters[i].label, {}};
    for (std::size_t k = 0; k < request->filters[i].extension_count; ++k) {
      filter.extensions.emplace_back(request->filters[i].extensions[k]);
    }
    seen.filters.push_back(filter);
  }
  *path = g_module.answer_path ? strdup(g_module.answer_path) : nullptr;
  return g_module.answer;
}

// Pairs std::free with the strdup above. It takes g_mutex itself, so a test must not hold that
// lock while a dialog call is running.
void fake_free_text(char* text) {
  std::lock_guard lock(g_mutex);
  if (text != nullptr) ++g_module.freed;
  std::free(text);
}

// Drops the request number and keeps the success flag with a copy of the JSON text, so the test
// can read both later.
void fake_reply(std::uint64_t, int ok, const char* json_text) {
  std::lock_guard lock(g_mutex);
  g_module.replies.emplace_back(ok != 0, json_text);
}

// Entries not set here stay null. ShellFileDialogs keeps the table's address, so each test stores
// the returned value in a local that outlives the dialogs object.
VarnwickShellApi fake_api() {
  VarnwickShellApi api{};
  api.abi_version = VARNWICK_SHELL_ABI_VERSION;
  api.reply = fake_reply;
  api.run_file_dialog = fake_run_file_dialog;
  api.free_text = fake_free_text;
  return api;
}

// Resets the whole record, so counters start at zero for each case. The path pointer is stored
// without a copy and has to stay valid until the dialog has run; the tests pass string literals.
void script(int answer, const char* path) {
  std::lock_guard lock(g_mutex);
  g_module = {};
  g_module.answer = answer;
  g_module.answer_path = path;
}

int window_token;  // stands for the module's window; only its address matters

// Fills every field, including the proposed name, so that the test can see the name dropped for
// the folder and open dialogs.
DialogOptions full_options() {
  DialogOptions options;
  options.parent = &window_token;
  options.title = "Pick one";
  options.start_folder = "/games/wow";
  options.filters = {FileFilter{"Varnwick (*.varnwick)", {"varnwick"}}, FileFilter{"Two", {"a", "b"}}};
  options.proposed_name = "backup.varnwick";
  return options;
}

TEST(ShellFileDialogs, EachDialogGoesToTheModuleWithItsOptions) {
  const VarnwickShellApi api = fake_api();
  ShellFileDialogs dialogs(api);
  struct Case {
    int kind;
    DialogAnswer (ShellFileDialogs::*choose)(const DialogOptions&);
    std::optional<std::string> proposed;  // only a save dialog gets the name
  };
  for (const Case& c : {Case{VARNWICK_SHELL_DIALOG_FOLDER, &ShellFileDialogs::choose_folder, std::nullopt},
                        Case{VARNWICK_SHELL_DIALOG_OPEN_FILE, &ShellFileDialogs::choose_open_file, std::nullopt},
                        Case{VARNWICK_SHELL_DIALOG_SAVE_FILE, &ShellFileDialogs::choose_save_file,
                             "backup.varnwick"}}) {
    // Scripted anew in each pass, which is why calls and freed are expected to be 1 and not a
    // running total.
    script(1, "/chosen/path name");
    DialogAnswer answer = (dialogs.*c.choose)(full_options());
    ASSERT_TRUE(answer) << c.kind;
    EXPECT_EQ(*answer, std::optional<std::string>("/chosen/path name"));
    // Locked only after the dialog has returned: the fake takes the same non-recursive mutex and
    // would otherwise deadlock.
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_module.calls, 1);
    EXPECT_EQ(g_module.seen.kind, c.kind);
    EXPECT_EQ(g_module.seen.parent, &window_token);
    EXPECT_EQ(g_module.seen.title, "Pick one");
    EXPECT_EQ(g_module.seen.start_folder, std::optional<std::string>("/games/wow"));
    EXPECT_EQ(g_module.seen.filters, full_options().filters);
    EXPECT_EQ(g_module.seen.proposed_name, c.proposed) << c.kind;
    EXPECT_EQ(g_module.freed, 1) << "the module's text must be handed back";
  }
}

TEST(ShellFileDialogs, AbsentOptionsReachTheModuleAsNothing) {
  const VarnwickShellApi api = fake_api();
  ShellFileDialogs dialogs(api);
  script(0, nullptr);
  DialogOptions options;
  // Answer 0 means cancelled, which is still a successful result that holds no path, so the
  // assertion passes.
  ASSERT_TRUE(dialogs.choose_save_file(options));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_module.seen.parent, nullptr);
  // The title is a plain std::string, so an unset one arrives as "" and not as null, unlike the
  // two optional fields below.
  EXPECT_EQ(g_module.seen.title, "");
  EXPECT_EQ(g_module.seen.start_folder, std::nullopt);
  EXPECT_EQ(g_module.seen.proposed_name, std::nullopt);
  EXPECT_TRUE(g_module.seen.filters.empty());
}

TEST(ShellFileDialogs, ModuleAnswersBecomeDialogAnswers) {
  const VarnwickShellApi api = fake_api();
  ShellFileDialogs dialogs(api);
  const AppError dialog_error("FILE_DIALOG", "browse.error");
  struct Case {
    int code;
    const char* path;
    DialogAnswer want;
  };
  for (const Case& c : {
           // Cancelling is the one case here that succeeds: the outer result holds a value and the
           // inner optional is empty.
           Case{0, nullptr, std::optional<std::string>()},
           Case{-1, nullptr, std::unexpected(dialog_error)},
           Case{1, nullptr, std::unexpected(dialog_error)},  // "chosen" without a path
           Case{1, "", std::unexpected(dialog_error)},
           Case{7, nullptr, std::unexpected(dialog_error)},  // an answer this program does not know
           Case{-1, "/stray", std::unexpected(dialog_error)},
       }) {
    script(c.code, c.path);
    EXPECT_EQ(dialogs.choose_folder(DialogOptions{}), c.want) << c.code << " " << (c.path ? c.path : "null");
    std::lock_guard lock(g_mutex);
    // An empty path still counts as text handed out, so the case with 1 and "" expects one
    // release, the same as "/stray" with -1.
    EXPECT_EQ(g_module.freed, c.path ? 1 : 0) << "text handed out is released whatever the answer";
  }
}

// From the page's call to the module's dialog: the window the call came from is the parent.
TEST(ShellFileDialogs, TheCallingWindowBecomesTheParent) {
  const VarnwickShellApi api = fake_api();
  script(1, "/games/new folder");
  install_file_dialogs(std::make_shared<ShellFileDialogs>(api));
  {
    // The inner block destroys the bridge and the dispatcher before the dialogs are removed and
    // while api, which they refer to, still exists.
    Dispatcher dispatcher(std::make_shared<ManagedStates>("/unused"), std::make_shared<ShellEventSink>(api),
                          std::make_shared<WorkerPool>(2));
    ShellHost bridge(dispatcher, api);
    const VarnwickShellHost& host = *bridge.table();
    const std::string_view args = R"({"request":{"kind":"folder","title":"Where","current":"relative"}})";
    // The command name and the arguments travel with explicit lengths; "browse_path" has 11
    // characters.
    EXPECT_EQ(host.dispatch(host.user, "browse_path", 11, args.data(), args.size(), 7, &window_token), 1);
    // The dispatcher answers from a worker; wait for it without a clock.
    for (;;) {
      {
        // The lock is released before each yield, so the worker can get into the fake's callbacks
        // and add its reply.
        std::lock_guard lock(g_mutex);
        if (!g_module.replies.empty()) break;
      }
      std::this_thread::yield();
    }
  }
  install_file_dialogs(nullptr);
  std::lock_guard lock(g_mutex);
  ASSERT_EQ(g_module.replies.size(), 1u);
  // The reply is JSON text, so the path arrives with its own quotation marks.
  EXPECT_EQ(g_module.replies[0], (std::pair<bool, std::string>{true, "\"/games/new folder\""}));
  EXPECT_EQ(g_module.seen.kind, VARNWICK_SHELL_DIALOG_FOLDER);
  EXPECT_EQ(g_module.seen.parent, &window_token);
  EXPECT_EQ(g_module.seen.title, "Where");
  // The page sent "relative" as its current value, which is not an absolute path, and no start
  // folder is passed on for it.
  EXPECT_EQ(g_module.seen.start_folder, std::nullopt);
}

}  // namespace
}  // namespace varnwick::app
