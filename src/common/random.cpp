/*
 * Fills buffers from getrandom and builds identifiers on top: each text helper draws its bytes
 * through secure_random_fill, so none of them returns a partly random value.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/base64.hpp"

namespace rilo {

bool try_secure_random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked for, so each pass requests only the rest; an
  // interrupted call leaves done unchanged.
  while (done < out.size()) {
    ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void secure_random_fill(std::span<std::uint8_t> out) {
  if (try_secure_random_fill(out)) return;
  std::fputs("rilo: the system's secure random source failed\n", stderr);
  std::abort();
}

Bytes secure_random_bytes(std::size_t count) {
  Bytes bytes(count);
  secure_random_fill(bytes);
  return bytes;
}

std::string random_id() { return hex_encode(secure_random_bytes(16)); }

std::string random_urlsafe(std::size_t n) { return base64url_encode(secure_random_bytes(n)); }

std::string uuid_v4() {
  Bytes b = secure_random_bytes(16);
  // Version and variant bits replace six random ones, leaving 122: 0xab in byte 6 becomes 0x4b,
  // and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string hex_encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace rilo
