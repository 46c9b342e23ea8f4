// Runs a reference command-line tool and captures what it writes, for tests that compare our
// output with the tool's.
#pragma once

#include <string>
#include <string_view>

namespace varnwick::testing {

// `text` as one single-quoted shell word.
std::string shell_quote(std::string_view text);

// Runs `command` through /bin/sh and returns its standard output, byte for byte. Throws when the
// command cannot start or exits with a status other than 0.
std::string command_output(const std::string& command);

}  // namespace varnwick::testing
