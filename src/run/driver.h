// The run driver: start-up, the state machine over both phases, the exit status.
#pragma once

#include "session/session.h"

namespace vk {

extern SessionState run_state;  // the current state; only run_step assigns it

// Runs the step of run_state and makes the state it returns the current one (the
// single dispatch over SessionState).
void run_step();

// Walks the states from run_state until End. A test hook, when set, sees each state
// entered (nullptr for none).
extern void (*state_trace)(SessionState state);
void run_states();

// The whole run: start-up in order, then the state loop; never returns.
[[noreturn]] void run_main(int argc, char** argv);

}  // namespace vk
