// Waiting for conditions in tests, without sleeps of a fixed length.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace pexamo::test {

// Polls `done` (from the calling thread, with short pauses) until it returns
// true or `timeout` passes; returns its last answer. Callable from any thread.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

// Pumps the main dispatch queue until `done` returns true or `timeout` passes;
// returns done(). Main thread only. Use it where the code under test delivers
// its callbacks on the main queue.
bool pumpMainQueueUntil(const std::function<bool()>& done,
                        std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it for
// a socket that is closed again). Another process may take it before the
// caller binds it, so servers that cannot bind port 0 themselves must retry.
std::uint16_t pickFreePort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool acceptsConnections(std::uint16_t port);

}  // namespace pexamo::test
