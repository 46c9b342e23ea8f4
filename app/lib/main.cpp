/*
 * Starts the program through app_entry, whose return value becomes the exit code.
 */
#include "app/lib/startup.h"

int main(int argc, char** argv) { return varnwick::app::app_entry(argc, argv); }
