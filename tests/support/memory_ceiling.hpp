#pragma once
// Peak memory as a pass/fail check without timing: the work runs in a child
// process whose address space may grow by only so much.
#include <cstdint>
#include <functional>
#include <string>

namespace tessary::install::testing {

// Whether the ceiling is enforced: not under AddressSanitizer, which reserves
// terabytes of address space up front.
bool memory_ceiling_enforced();

// Runs `work` in a forked child that may map at most `headroom` bytes more
// than the test process has mapped now, and returns the text it returned,
// or "child ended by signal N" / "child exited with N". POSIX only.
std::string run_within_memory(std::uint64_t headroom, const std::function<std::string()>& work);
// The same without a ceiling: for work that ends its process on purpose.
std::string run_in_child(const std::function<std::string()>& work);

}  // namespace tessary::install::testing
