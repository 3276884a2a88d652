#pragma once
// How many processors this process may run on: fewer than the machine has
// when it was started with an affinity (taskset, a container's cpuset,
// `start /affinity`), and decoding threads beyond that only take turns.

namespace tessary::install {

// At least 1.
unsigned usable_cores();

}  // namespace tessary::install
