/*
 * Program entry point: hands the build version and arguments to the desktop Main.
 */
#include "desktop.h"
#include "version.h"

int main(int argc, char** argv) { return tv::desktop::Main(tv::build::kVersion, argc, argv); }
