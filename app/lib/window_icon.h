#pragma once
// The program's own window icon, rasterised at build time at the large-icon size.

#include <cstdint>
#include <span>

namespace varnwick::app {

struct EmbeddedIcon {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;  // straight RGBA, row-major, width * height * 4 bytes
};

EmbeddedIcon embedded_window_icon();

}  // namespace varnwick::app
