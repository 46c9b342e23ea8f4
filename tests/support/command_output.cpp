/*
 * Starts a command through popen, drains its output until end of file, and only then reaps it and
 * judges its exit status.
 */
#include "tests/support/command_output.h"

#include <stdio.h>
#include <sys/wait.h>

#include <stdexcept>

namespace varnwick::testing {

std::string shell_quote(std::string_view text) {
  std::string word = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, a backslashed quote
    // added and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start: " + command);
  std::string output;
  char buffer[65536];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed (status " + std::to_string(status) + "): " + command);
  }
  return output;
}

}  // namespace varnwick::testing
