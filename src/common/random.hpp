#pragma once
// Randomness from the operating system's secure source (getrandom).
// Every function here but try_secure_random_fill aborts the process if the
// kernel cannot supply random bytes: continuing with predictable identifiers
// or keys would be worse.

#include <string>

#include "common/bytes.hpp"

namespace rilo {

void secure_random_fill(std::span<std::uint8_t> out);
Bytes secure_random_bytes(std::size_t count);

// The same without ending the process: false when the source failed, for
// callers that answer that failure themselves (sealing a workspace answers
// "Workspace cache encryption is unavailable.").
[[nodiscard]] bool try_secure_random_fill(std::span<std::uint8_t> out);

// 128 random bits as 32 lower-case hexadecimal digits (save session ids,
// staging names).
std::string random_id();

// n random bytes in the base64url alphabet without padding (32 bytes: 43
// characters, 64: 86): PKCE verifiers, states and nonces.
std::string random_urlsafe(std::size_t n);

// A version 4 UUID in its 36-character lower-case text form.
std::string uuid_v4();

}  // namespace rilo
