#include "desktop.h"
#include "version.h"

int main() { return tv::desktop::Main(tv::build::kVersion); }
