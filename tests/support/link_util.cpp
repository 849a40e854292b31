/*
 * Test helpers: node_free reports whether a node can be opened and exclusively flocked at once,
 * and record builds a completion callback that fills an Outcome from the port's getter.
 */
#include "link_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

bool node_free(const std::string& node)
{
    int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
}

Port::SlotComplete record(Port& port, Kind kind, Outcome& out, const CallDepth* calls,
                          const std::string& node, std::function<void()> then)
{
    // Captures port and out by reference, so both must outlive the callback; node and then are
    // copied into it.
    return [&port, kind, &out, calls, node, then]() {
        ++out.calls;
        out.inside_call = calls && calls->depth > 0;
        if (!node.empty())
            out.port_free = node_free(node);
        try {
            out.reply = kind == Kind::Plain ? port.get_response() : port.get_child_response();
            out.ok = true;
        } catch (const std::runtime_error& e) {
            out.ok = false;
            out.what = e.what();
        }
        if (then)
            then();
    };
}
