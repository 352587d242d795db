#pragma once
// The syscall layer's sockets (beside sys.hpp, same rules): errno captured on
// the spot and returned as the error value, EINTR retried, descriptors come
// back owned and close-on-exec.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "common/sys.hpp"

namespace rilo::sys {

// A TCP socket bound to 127.0.0.1:port and listening; port 0 lets the
// system choose a free one.
SysResult<UniqueFd> listen_loopback_tcp(std::uint16_t port, int backlog = 16);
// The port a bound socket listens on.
SysResult<std::uint16_t> local_port(int fd);
// Accepts one connection; peer receives the remote address. EAGAIN or
// EWOULDBLOCK on a non-blocking socket with nothing waiting.
SysResult<UniqueFd> accept(int fd, sockaddr_storage& peer);
// Connects to 127.0.0.1:port (blocking).
SysResult<UniqueFd> connect_loopback_tcp(std::uint16_t port);

SysResult<void> set_nonblocking(int fd, bool nonblocking);
// SO_RCVTIMEO / SO_SNDTIMEO. A zero duration would mean "no time-out" to the
// kernel, so it is raised to one microsecond.
SysResult<void> set_receive_timeout(int fd, std::chrono::microseconds timeout);
SysResult<void> set_send_timeout(int fd, std::chrono::microseconds timeout);

// One send() without SIGPIPE; returns how many bytes went out.
SysResult<std::size_t> send(int fd, const void* data, std::size_t size);
// One recv(); 0 at end of stream.
SysResult<std::size_t> recv(int fd, void* buffer, std::size_t size);

// True for IPv4 127.0.0.0/8, IPv6 ::1 and IPv4-mapped 127.0.0.0/8.
bool is_loopback(const sockaddr_storage& address);

}  // namespace rilo::sys
