// The run's shared names: the start time, the exit status, the end.
#include "session/session.h"

#include <cstdlib>

namespace vk {

int64_t start_time = 0;
int exit_status = 0;

// The stack registered its own exit work (aborting an open connection) when it started.
void end_run(int status) {
    std::exit(status);
}

}  // namespace vk
