// Helpers for the command link tests: recording callbacks, the node's lock.
#ifndef VORLENZ_LINK_UTIL_H
#define VORLENZ_LINK_UTIL_H

#include "port.h"
#include "sim_bus.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Whether nothing holds the node: it can be opened and locked right now.
// The link holds an exclusive flock for as long as its port is open.
bool node_free(const std::string& node);

// What one request's callback saw.
struct Outcome {
    int calls = 0;
    bool ok = false;         // the getter returned instead of throwing
    std::string what;        // the getter's error text
    std::string reply;
    bool inside_call = false; // ran inside a request call of the test
    bool port_free = false;  // the node was free when the callback ran
};

// Counts the request calls a test is inside of, so a callback can tell.
struct CallDepth {
    int depth = 0;
    void run(const std::function<void()>& request)
    {
        ++depth;
        request();
        --depth;
    }
};

enum class Kind { Plain, Child };

// A callback that reads the outcome of `kind` into `out`, checks the node's
// lock when `node` is given, and then runs `then` (which may issue a request).
Port::SlotComplete record(Port& port, Kind kind, Outcome& out, const CallDepth* calls = nullptr,
                          const std::string& node = std::string(),
                          std::function<void()> then = std::function<void()>());

// One simulated interface and a Port set to it.
class LinkTest : public testing::Test {
protected:
    sim::SimBus bus;
    sim::SimInterface iface = bus.add_interface();
    Port port;
    CallDepth calls;

    void SetUp() override { port.set_port(iface.node()); }
};

#endif
