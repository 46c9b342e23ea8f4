#pragma once
// The program's fixed application context: identity, the window "main", the page's content
// security policy, the window icon and the embedded front end. Constant data of the program;
// nothing in it comes from disk or the command line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/asset_table.h"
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

// The policy's directives, before the script sources of the embedded page are added. Commands
// travel through the web view's script message handler, so the command channel has no HTTP
// origin to allow: an origin such as http://ipc.localhost would name a port of this machine
// (it resolves to the loopback address) and let page script talk to whatever listens there.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src ipc:";

// The policy with the given script sources added to its script-src directive.
std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string_view> sources);

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  WindowConfig window;
  std::string content_security_policy;
  WindowIcon icon;
  AssetTable assets{embedded_assets()};

  // The view the shell module takes. It points into *this: build it once the context is in its
  // final place and keep the context alive (and unmoved) while the shell runs.
  VarnwickShellContext shell_context() const;
};

// Builds the whole context. Start-up runs it on a thread with an 8 MiB stack; it fails only when
// memory is exhausted (std::bad_alloc).
AppContext build_app_context();

}  // namespace varnwick::app
