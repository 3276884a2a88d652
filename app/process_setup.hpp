#pragma once
// What the process needs from its platform before the entry point runs.
// process_setup_posix.cpp and process_setup_windows.cpp.
#include <string>
#include <vector>

namespace tessary::install {

// The command line as UTF-8. On Windows main's argv is in the ANSI code page,
// so the arguments are rebuilt from the wide command line.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Console output takes UTF-8 (paths may hold any character), and on Windows
// Ctrl-C and Ctrl-Break end the run through end_interrupted_run (status 130).
void prepare_console();

}  // namespace tessary::install
