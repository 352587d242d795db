#pragma once
// rilo-headless: assembles the real application on the headless host and
// drives it with JSON lines (one object per line) on standard input;
// everything it observes goes to standard output as JSON lines.

#include <cstdio>

namespace rilo::app {

// Returns the process exit code.
int run_headless_driver(int argc, char** argv, std::FILE* in, std::FILE* out);

}  // namespace rilo::app
