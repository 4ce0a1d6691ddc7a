// The run state machine: the walk of states over both phases.
#include "run/driver.h"

#include <gtest/gtest.h>

#include <vector>

#include "run/options.h"

namespace {

std::vector<int> walk;

void record_state(vk::SessionState state) {
    walk.push_back(static_cast<int>(state));
}

TEST(DriverTest, PhaseOrderWithoutServers) {
    struct {
        bool receive_first;
        std::vector<int> states;
    } const cases[] = {
        {false, {10, 21, 1, 9, 0}},
        {true, {1, 9, 10, 21, 0}},
    };
    for (const auto& c : cases) {
        vk::reset_options();
        if (c.receive_first) vk::options.flags |= vk::flag_receive_first;
        vk::exit_status = 0;
        vk::run_state = c.receive_first ? vk::SessionState::PopStart : vk::SessionState::SmtpCount;
        walk.clear();
        vk::state_trace = record_state;
        vk::run_states();
        vk::state_trace = nullptr;
        EXPECT_EQ(walk, c.states);
        EXPECT_EQ(vk::exit_status, 0);  // a phase without its server leaves no bit
    }
}

}  // namespace
