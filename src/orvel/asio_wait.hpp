// Waiting for an io_context from outside: an event loop watches the descriptor of the context's
// reactor and runs the ready work on its own thread, instead of a thread blocking in run().
#pragma once

#include <boost/asio/io_context.hpp>

namespace orvel {

// The descriptor that turns readable when `context` has work: a socket ready, a timer due, a
// handler posted (once the context waits outside, see below).
int reactor_descriptor(boost::asio::io_context& context);

// Marks the context as waited on from outside (see below) without running anything; when work is
// ready already, the descriptor turns readable. For a context no thread runs.
void wait_outside(boost::asio::io_context& context);

// Runs the ready work of `context` on the calling thread, then marks the context as waited on
// from outside, the way a thread blocked in its reactor marks it: work posted from any thread
// after that makes reactor_descriptor() readable. Never blocks.
void poll_then_wait_outside(boost::asio::io_context& context);

}  // namespace orvel
