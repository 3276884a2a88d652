#pragma once
// Routes the platform's interruptions (Ctrl-C, a termination request) to
// end_interrupted_run, which tidies the run and exits with status 130.
// interrupt_signals_posix.cpp and interrupt_signals_windows.cpp.

namespace tessary::install {

// Called first thing in main, before any other thread exists.
void route_interruptions();

}  // namespace tessary::install
