#pragma once
// A workspace like the web client's, and the floors of a 15 MiB scoped
// workspace save and load: what any sealed,
// durable copy of the same bytes has to do, in buffers made once outside
// the timings.
//   save floor: AES-256-GCM of the bytes, then writing them to a file with a
//               data flush;
//   load floor: reading those bytes back, then decrypting them.

#include <fcntl.h>

#include <chrono>
#include <span>
#include <string>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"

namespace rilo::bench {

// A workspace shaped like the web client's: records with identifiers,
// titles, longer free text (some of it non-ASCII), numbers, flags, nested
// lists; padded to exactly the storage limit.
inline std::string make_workspace(std::size_t size) {
  std::string text = R"({"schemaVersion":1,"tenantId":"tenant-0f3a9c2e","updatedAt":"2024-06-11T09:30:00Z","items":[)";
  for (std::size_t i = 0; text.size() < size - 512; ++i) {
    if (i) text += ',';
    text += R"({"id":")" + uuid_v4() + R"(","title":"Quarterly review )" + std::to_string(i) +
            R"( – Zoë's draft","summary":"Notes from the planning session: budget lines, owners and the follow-up )"
            R"(dates we agreed on.\nSee the attached sheet for details.","createdAt":)" +
            std::to_string(1718000000000 + i * 7919) + R"(,"size":)" + std::to_string(i * 1013 % 99991) +
            R"(,"score":)" + std::to_string(i % 97) + "." + std::to_string(i % 10) + R"(,"pinned":)" +
            (i % 3 ? "false" : "true") + R"(,"tags":["finance","q)" + std::to_string(i % 4 + 1) +
            R"(","shared"],"owner":{"name":"Member )" + std::to_string(i % 50) + R"(","avatar":null}})";
  }
  text += R"(],"padding":")";
  text += std::string(size - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

class WorkspaceFloors {
 public:
  WorkspaceFloors(std::string path, std::size_t size)
      : path_(std::move(path)), key_(secure_random_bytes(32)), buffer_(size + kAesGcmTagSize) {}

  // Milliseconds of each floor; false when a step failed.
  bool save(std::string_view scope, std::string_view data, double& ms) {
    auto start = std::chrono::steady_clock::now();
    nonce_ = secure_random_bytes(kAesGcmNonceSize);
    if (!aes256gcm_seal_into(key_, nonce_, as_bytes(scope), as_bytes(data), buffer_)) return false;
    auto file = sys::open(path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file || !sys::write_all(file->get(), buffer_) || !sys::full_flush(file->get())) return false;
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return true;
  }

  bool load(std::string_view scope, double& ms) {
    auto start = std::chrono::steady_clock::now();
    auto file = sys::open(path_, O_RDONLY);
    if (!file) return false;
    std::size_t done = 0;
    while (done < buffer_.size()) {
      auto got = sys::read(file->get(), buffer_.data() + done, buffer_.size() - done);
      if (!got || *got == 0) return false;
      done += *got;
    }
    auto body = std::span(buffer_).first(buffer_.size() - kAesGcmTagSize);
    if (!aes256gcm_open_detached(key_, nonce_, as_bytes(scope), body, std::span(buffer_).last(kAesGcmTagSize), body))
      return false;
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return true;
  }

 private:
  std::string path_;
  Bytes key_;
  Bytes nonce_;
  Bytes buffer_;
};

}  // namespace rilo::bench
