#pragma once
// Process-level calls that Linux and macOS spell differently.
#include <signal.h>

#include <chrono>

namespace halvex {

// Takes one of the signals in set (which the caller keeps blocked) or gives up
// after timeout: the signal's number, or -1 with errno (EAGAIN on the timeout,
// EINTR when another signal came first).
int waitForSignal(const sigset_t& set, std::chrono::milliseconds timeout);

// Steps of a freshly forked child before it execs; both are async-signal-safe.

// Asks the kernel to end this process when its parent dies (Linux); elsewhere
// there is no such request and this does nothing.
void dieWithParent();

// Closes every descriptor from lowest up.
void closeDescriptorsFrom(int lowest);

}  // namespace halvex
