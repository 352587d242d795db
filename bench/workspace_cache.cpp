// save_workspace and load_workspace of a 15 MiB scoped workspace, each
// divided by its floor:
//   save floor: AES-256-GCM of the same bytes, then writing them to a file
//               with a data flush;
//   load floor: reading those bytes back, then decrypting them.
// The floors use buffers made once, outside the timings. The runs alternate
// with their floors and the medians are compared, so a busy machine slows
// both sides alike. The JSON check's own cost is shown
// separately. Goal: both ratios at most 2.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account_storage/credential_store.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"
#include "workspace_cache/workspace_json.hpp"
#include "workspace_cache/workspace_store.hpp"

namespace {

using namespace rilo;
using namespace rilo::workspace_cache;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr const char* kScope = "member-bench";

// A workspace shaped like the web client's: records with identifiers,
// titles, longer free text (some of it non-ASCII), numbers, flags, nested
// lists; padded to exactly the storage limit.
std::string make_workspace(std::size_t size) {
  std::string text = R"({"schemaVersion":1,"tenantId":"tenant-0f3a9c2e","updatedAt":"2024-06-11T09:30:00Z","items":[)";
  for (std::size_t i = 0; text.size() < size - 512; ++i) {
    if (i) text += ',';
    text += R"({"id":")" + uuid_v4() + R"(","title":"Quarterly review )" + std::to_string(i) +
            R"( – Zoë's draft","summary":"Notes from the planning session: budget lines, owners and the follow-up )"
            R"(dates we agreed on.\nSee the attached sheet for details.","createdAt":)" +
            std::to_string(1718000000000 + i * 7919) + R"(,"size":)" + std::to_string(i * 1013 % 99991) +
            R"(,"score":)" + std::to_string(i % 97) + "." + std::to_string(i % 10) +
            R"(,"pinned":)" + (i % 3 ? "false" : "true") + R"(,"tags":["finance","q)" + std::to_string(i % 4 + 1) +
            R"(","shared"],"owner":{"name":"Member )" + std::to_string(i % 50) + R"(","avatar":null}})";
  }
  text += R"(],"padding":")";
  text += std::string(size - text.size() - 2, 'x');
  text += "\"}";
  return text;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_workspace_cache: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/rilo-bench-XXXXXX";
  if (!mkdtemp(dir_template)) die("cannot make a temporary folder");
  const std::string root = dir_template;
  const std::string data = make_workspace(workspace_cache::kMaxWorkspaceBytes);

  workspace_cache::WorkspaceContext context{root + "/data", std::string("example.rilo.desktop.oidc"),
                                            std::make_shared<account_storage::MemoryCredentialStore>()};
  WorkspaceLock lock;
  // First save: makes the key (kept in the slot) and the first sealed file.
  if (auto saved = workspace_cache::save_workspace(context, lock, data, kScope); !saved) die(saved.error());

  // The floors work in buffers made once, outside the timings: only the
  // cipher and the file work are measured.
  const Bytes key = secure_random_bytes(32);
  const std::string floor_path = root + "/floor.bin";
  Bytes floor_buffer(data.size() + kAesGcmTagSize);
  std::vector<double> save_ms, save_floor_ms, load_ms, load_floor_ms, check_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    if (auto saved = workspace_cache::save_workspace(context, lock, data, kScope); !saved) die(saved.error());
    save_ms.push_back(ms_since(start));

    start = Clock::now();
    const Bytes nonce = secure_random_bytes(kAesGcmNonceSize);
    {
      if (!aes256gcm_seal_into(key, nonce, as_bytes(kScope), as_bytes(data), floor_buffer)) die("seal failed");
      auto file = sys::open(floor_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!file || !sys::write_all(file->get(), floor_buffer) || !sys::full_flush(file->get()))
        die("floor write failed");
    }
    save_floor_ms.push_back(ms_since(start));

    start = Clock::now();
    auto loaded = workspace_cache::load_workspace(context, lock, kScope);
    load_ms.push_back(ms_since(start));
    if (!loaded || !*loaded || **loaded != data) die("the workspace did not load back");

    std::fill(floor_buffer.begin(), floor_buffer.end(), 0);
    start = Clock::now();
    {
      auto file = sys::open(floor_path, O_RDONLY);
      if (!file) die("floor open failed");
      std::size_t done = 0;
      while (done < floor_buffer.size()) {
        auto got = sys::read(file->get(), floor_buffer.data() + done, floor_buffer.size() - done);
        if (!got || *got == 0) die("floor read failed");
        done += *got;
      }
      auto body = std::span(floor_buffer).first(data.size());
      if (!aes256gcm_open_detached(key, nonce, as_bytes(kScope), body, std::span(floor_buffer).last(kAesGcmTagSize),
                                   body))
        die("floor decryption failed");
    }
    load_floor_ms.push_back(ms_since(start));

    start = Clock::now();
    if (!workspace_cache::inspect_workspace_json(data)) die("the workspace is not JSON");
    check_ms.push_back(ms_since(start));
  }

  const double save = median(save_ms), save_floor = median(save_floor_ms);
  const double load = median(load_ms), load_floor = median(load_floor_ms);
  std::printf("workspace of %zu bytes, scoped, %d rounds (medians)\n", data.size(), kRounds);
  std::printf("save_workspace / floor: %.2f  (%.1f ms / %.1f ms; JSON check %.1f ms)\n", save / save_floor, save,
              save_floor, median(check_ms));
  std::printf("load_workspace / floor: %.2f  (%.1f ms / %.1f ms)\n", load / load_floor, load, load_floor);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
