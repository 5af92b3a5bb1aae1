#pragma once
// The system the program runs on, for what differs at run time rather than
// at build time (tools, paths, the backend of a host setting).

namespace halvex {

// Whether the kernel is macOS's (uname says "Darwin"); asked once.
bool runningOnMacOS();

}  // namespace halvex
