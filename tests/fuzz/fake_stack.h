// A stack without sockets for the fuzz targets: the server's bytes come from the test,
// in arrivals of its choosing, and what the program sends is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "run/driver.h"

namespace fuzz {

struct FakeServer {
    std::vector<std::string> arrivals;  // handed over one per wait, in order
    size_t next_arrival = 0;
    bool time_out_at_end = false;  // after the last arrival a wait times out, else the peer closes
    std::string sent;              // every byte the program wrote
    long waits = 0;                // waits for input so far
    int64_t clock_ms = 0;          // the stack's clock: each arrival takes arrival_ms
    int64_t arrival_ms = 100;
    // The server stands beyond loopback: TLS is probed for, and an upgrade it agrees to
    // "succeeds" at once (the bytes stay clear; the link counts as encrypted).
    bool remote = false;
    bool pipelining = false;  // PIPELINING = on, UIDL = off (else neither is set)
};

// The server of the next connection; reset_fake_stack starts it afresh.
FakeServer& fake_server();
void reset_fake_stack();

// Hands the rest of the input to the server as its arrivals: each a length byte (1 to
// longest; 0, or more than is left, for the rest), then that many bytes.
void take_arrivals(Input& in, size_t longest);

// Walks the run from first to its end against the fake server, with a fresh link and
// exit status. FUZZ_SHOW=1 prints what the program sent, for a look at one input.
void run_session(vk::SessionState first);

// Options set afresh for a POP3 phase of joe at pop.example into mail_path (kept by the
// caller until the run ends), quiet unless FUZZ_SHOW is set.
void set_pop3_options(const char* mail_path);

}  // namespace fuzz
