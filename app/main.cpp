// tessary-install: one command against one installation tree.
#include <iostream>

#include "app/entry.hpp"
#include "app/interrupt_signals.hpp"
#include "app/process_setup.hpp"

int main(int argc, char** argv) {
    using namespace tessary::install;
    route_interruptions();
    prepare_console();
    const std::vector<std::string> arguments = utf8_arguments(argc, argv);
    // These pointers borrow from arguments, which is const and outlives the call, so they stay
    // valid throughout. The closing nullptr keeps argv's convention and is not counted in the size
    // passed on.
    std::vector<const char*> pointers;
    for (const std::string& a : arguments) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    return run_installer(static_cast<int>(arguments.size()), pointers.data(), std::cout, std::cerr);
}
