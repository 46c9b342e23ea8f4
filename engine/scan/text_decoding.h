// The text functions now live in engine/core/utf8_text.h. This header keeps the process probe,
// which still includes it under its former name, building until it includes that one itself.
#pragma once

#include <string_view>

#include "engine/core/utf8_text.h"

namespace varnwick {

inline bool ascii_equal_ignore_case(std::string_view a, std::string_view b) { return names_equal_ignore_case(a, b); }

}  // namespace varnwick
