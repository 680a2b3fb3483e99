#pragma once
// Loopback ports for servers the tests start as child processes (nginx, the
// proxies).

#include <cstdint>

namespace quorvel::test {

// Asks the kernel for a free loopback port. Another process may take it before
// the server binds it; callers retry on "Address already in use".
std::uint16_t pick_free_port();

// Whether something accepts connections on that loopback port.
bool accepts_connections(std::uint16_t port);

}  // namespace quorvel::test
