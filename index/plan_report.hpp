#pragma once
// Showing a plan: aligned text for people, one JSON line for tools.
#include <iostream>
#include <string_view>

#include "index/schema.hpp"

namespace tessary::install {

// The "Install order:" block (only when there is something to install), then
// the labelled figures; every line flushed.
void print_plan_text(const plan_report& report, std::ostream& out = std::cout);

// The report as compact JSON on one line.
void print_plan_json(const plan_report& report, std::ostream& out = std::cout);

// Writes the message ("plan failed" when empty) on one line; returns the exit
// status: 11 for a dependency cycle, 1 for anything else.
int print_plan_error(std::string_view message, std::ostream& err = std::cerr);

}  // namespace tessary::install
