// tessary-install: one command against one installation tree.
#include "app/entry.hpp"

int main(int argc, char** argv) { return tessary::install::run_program(argc, argv); }
