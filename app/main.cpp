// tessary-install: one command against one installation tree.
#include <iostream>

#include "app/entry.hpp"

int main(int argc, char** argv) { return tessary::install::run_installer(argc, argv, std::cout, std::cerr); }
