#include <cstdio>
#include <cstring>

#include "app/lib/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(varnwick::app::version_line());
    return 0;
  }
  std::fputs("Varnwick: the window is not built yet\n", stderr);
  return 1;
}
