#pragma once
// Descriptors born close-on-exec, so that a program another thread starts
// never inherits one. Linux does it in the call itself; macOS has no
// SOCK_CLOEXEC, accept4 or pipe2, so there the flag follows at once.
// Each returns -1 (false) with errno set on failure and leaks nothing.

namespace halvex {

// socket(2); nonBlocking adds O_NONBLOCK.
int socketCloexec(int domain, int type, int protocol = 0, bool nonBlocking = false);
// accept(2) without the peer's address; nonBlocking adds O_NONBLOCK.
int acceptCloexec(int listener, bool nonBlocking = false);
// pipe(2), both ends.
bool pipeCloexec(int fds[2]);

}  // namespace halvex
