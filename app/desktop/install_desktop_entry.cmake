# Run by `cmake --install`: writes the desktop entry with the launcher's path under the prefix
# chosen at install time (`--prefix` may differ from the configured one) and installs it.
# Expects VARNWICK_DESKTOP_TEMPLATE, VARNWICK_DESKTOP_BUILT, VARNWICK_APP_ID and
# VARNWICK_LAUNCHER (relative to the prefix).
set(launcher "${CMAKE_INSTALL_PREFIX}/${VARNWICK_LAUNCHER}")
if(launcher MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the install prefix holds a control character; a desktop entry cannot name it")
endif()
# Exec is a command line: the path is quoted, with the characters that quoting keeps special
# escaped and a percent sign doubled; the whole value is then a string value, whose own escape
# doubles every backslash.
set(arg "${launcher}")
string(REPLACE "\\" "\\\\" arg "${arg}")
string(REPLACE "\"" "\\\"" arg "${arg}")
string(REPLACE "`" "\\`" arg "${arg}")
string(REPLACE "$" "\\$" arg "${arg}")
string(REPLACE "%" "%%" arg "${arg}")
set(VARNWICK_DESKTOP_EXEC "\"${arg}\"")
string(REPLACE "\\" "\\\\" VARNWICK_DESKTOP_EXEC "${VARNWICK_DESKTOP_EXEC}")
configure_file("${VARNWICK_DESKTOP_TEMPLATE}" "${VARNWICK_DESKTOP_BUILT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${VARNWICK_DESKTOP_BUILT}")
