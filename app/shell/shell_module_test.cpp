// The built module as the executable sees it, on a machine without a display.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/shell/shell_api.h"

namespace {

class ShellModuleWithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    handle_ = dlopen(VARNWICK_SHELL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto entry = reinterpret_cast<VarnwickShellEntryFn>(dlsym(handle_, VARNWICK_SHELL_ENTRY_SYMBOL));
    ASSERT_NE(entry, nullptr);
    api_ = entry();
    ASSERT_NE(api_, nullptr);
  }
  // The module stays loaded: GTK cannot be unloaded once initialised.
  void* handle_ = nullptr;
  const VarnwickShellApi* api_ = nullptr;
};

TEST_F(ShellModuleWithoutDisplay, ShowsNoBoxAndBuildsNoWindow) {
  EXPECT_EQ(api_->abi_version, static_cast<std::uint32_t>(VARNWICK_SHELL_ABI_VERSION));
  EXPECT_EQ(api_->show_startup_message("Varnwick", "text\r\n\r\nhint"), 0);

  VarnwickShellContext context{};
  VarnwickShellHost host{};
  char error[128] = "untouched";
  EXPECT_EQ(api_->build_window(&context, &host, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "cannot open a display");
  EXPECT_EQ(api_->build_window(nullptr, &host, 0, error, sizeof error), 0);
  EXPECT_STREQ(error, "the shell was given no context");
  // Answers with no window to go to are dropped, from any thread, without harm.
  api_->reply(1, 1, "null");
  api_->emit("operation-progress", "{}");
  EXPECT_EQ(api_->run_event_loop(), 0);
}

TEST_F(ShellModuleWithoutDisplay, RefusesDialogsWithoutAWindowInsteadOfWaiting) {
  ASSERT_NE(api_->run_file_dialog, nullptr);
  ASSERT_NE(api_->free_text, nullptr);
  const char* extensions[] = {"varnwick"};
  const VarnwickShellFileFilter filter{"Varnwick (*.varnwick)", extensions, 1};
  VarnwickShellDialogRequest request{};
  request.kind = VARNWICK_SHELL_DIALOG_SAVE_FILE;
  request.title = "Save";
  request.filters = &filter;
  request.filter_count = 1;
  char* path = reinterpret_cast<char*>(&request);  // must come back cleared
  // No window was built, so no loop will ever open the dialog: an answer now, not a hang.
  int answer = 0;
  std::thread worker([&] { answer = api_->run_file_dialog(&request, &path); });
  worker.join();
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(api_->run_file_dialog(nullptr, &path), -1);
  EXPECT_EQ(api_->run_file_dialog(&request, nullptr), -1);
  api_->free_text(nullptr);
}

}  // namespace
