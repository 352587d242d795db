/*
 * Opens, configures and uses TCP sockets on the IPv4 loopback address through thin wrappers over
 * the system calls. A server goes from listen_loopback_tcp to accept, with local_port giving the
 * number the system chose; a client starts at connect_loopback_tcp. Both ends then share send,
 * recv and the option setters, which take a plain descriptor and leave its ownership with the
 * caller. No state is kept between calls.
 */
#include "common/sys_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys_retry.hpp"

namespace rilo::sys {
namespace {

using detail::last_error;
using detail::retry;

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

SysResult<void> set_timeout(int fd, int option, std::chrono::microseconds timeout) {
  // Negative durations are raised as well, so tv_sec and tv_usec below can't become negative.
  if (timeout.count() < 1) timeout = std::chrono::microseconds(1);
  timeval value{};
  // Splits the count into whole seconds and the rest: 1500000 microseconds become tv_sec 1 and
  // tv_usec 500000.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return last_error();
  return {};
}

}  // namespace

SysResult<UniqueFd> listen_loopback_tcp(std::uint16_t port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_error();
  sockaddr_in address = loopback_address(port);
  // The error value is built before fd is destroyed, so cleaning up the socket can't overwrite the
  // errno being returned.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return last_error();
  if (::listen(fd.get(), backlog) != 0) return last_error();
  return fd;
}

SysResult<std::uint16_t> local_port(int fd) {
  // Large enough for either address family; the family the kernel fills in decides below which
  // layout is read.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return last_error();
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::unexpected(EAFNOSUPPORT);
}

SysResult<UniqueFd> accept(int fd, sockaddr_storage& peer) {
  // In and out: the kernel reads the room available in peer and writes back the address size.
  socklen_t length = sizeof peer;
  int conn = retry([&] { return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC); });
  if (conn < 0) return last_error();
  return UniqueFd(conn);
}

SysResult<UniqueFd> connect_loopback_tcp(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_error();
  sockaddr_in address = loopback_address(port);
  if (retry([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); }) != 0)
    return last_error();
  return fd;
}

SysResult<void> set_nonblocking(int fd, bool nonblocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  // Changes just the one bit so that other status flags survive; when it already has the wanted
  // value, the second fcntl is skipped.
  int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
  return {};
}

SysResult<void> set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

SysResult<void> set_send_timeout(int fd, std::chrono::microseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

SysResult<std::size_t> send(int fd, const void* data, std::size_t size) {
  ssize_t n = retry([&] { return ::send(fd, data, size, MSG_NOSIGNAL); });
  // A count smaller than size is a success too, so a caller with more to send must continue from
  // there.
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

SysResult<std::size_t> recv(int fd, void* buffer, std::size_t size) {
  ssize_t n = retry([&] { return ::recv(fd, buffer, size, 0); });
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 octets in bytes 12 to 15, so byte 12 is the first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace rilo::sys
