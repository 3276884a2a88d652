// Windows: the console control handler installed with the process setup
// calls end_interrupted_run itself; there is nothing more to route.
#ifdef _WIN32
#include "app/interrupt_signals.hpp"

namespace tessary::install {

void route_interruptions() {}

}  // namespace tessary::install
#endif
