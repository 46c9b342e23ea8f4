#pragma once
// The program's fixed application context: identity, the window "main", the page's content
// security policy, the window icon and the embedded front end. Constant data of the program;
// nothing in it comes from disk or the command line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell_api.h"

namespace varnwick::app {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width = 0, height = 0;          // initial inner size, logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size, logical pixels
};

// Straight RGBA pixels, row-major; empty when the icon could not be decoded.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  WindowConfig window;
  std::string content_security_policy;
  WindowIcon icon;

  // The view the shell module takes. It points into *this: build it once the context is in its
  // final place and keep the context alive (and unmoved) while the shell runs.
  VarnwickShellContext shell_context() const;
};

// Builds the whole context. Start-up runs it on a thread with an 8 MiB stack; it fails only when
// memory is exhausted (std::bad_alloc).
AppContext build_app_context();

}  // namespace varnwick::app
