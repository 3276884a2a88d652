// tessary-install: one command against one installation tree.
#include <iostream>

#include "app/entry.hpp"
#include "app/interrupt_signals.hpp"

int main(int argc, char** argv) {
    tessary::install::route_interruptions();
    return tessary::install::run_installer(argc, argv, std::cout, std::cerr);
}
