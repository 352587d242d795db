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
#include "rows.hpp"
#include "workspace_cache/workspace_json.hpp"
#include "workspace_cache/workspace_store.hpp"
#include "workspace_floors.hpp"

namespace {

using namespace rilo;
using namespace rilo::workspace_cache;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr const char* kScope = "member-bench";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::median;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_workspace_cache: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/rilo-bench-XXXXXX";
  if (!mkdtemp(dir_template)) die("cannot make a temporary folder");
  const std::string root = dir_template;
  const std::string data = bench::make_workspace(workspace_cache::kMaxWorkspaceBytes);

  workspace_cache::WorkspaceContext context{root + "/data", std::string("example.rilo.desktop.oidc"),
                                            std::make_shared<account_storage::MemoryCredentialStore>()};
  WorkspaceLock lock;
  // First save: makes the key (kept in the slot) and the first sealed file.
  if (auto saved = workspace_cache::save_workspace(context, lock, data, kScope); !saved) die(saved.error());

  bench::WorkspaceFloors floors(root + "/floor.bin", data.size());
  std::vector<double> save_ms, save_floor_ms, load_ms, load_floor_ms, check_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    if (auto saved = workspace_cache::save_workspace(context, lock, data, kScope); !saved) die(saved.error());
    save_ms.push_back(ms_since(start));

    double floor_ms = 0;
    if (!floors.save(kScope, data, floor_ms)) die("the save floor failed");
    save_floor_ms.push_back(floor_ms);

    start = Clock::now();
    auto loaded = workspace_cache::load_workspace(context, lock, kScope);
    load_ms.push_back(ms_since(start));
    if (!loaded || !*loaded || **loaded != data) die("the workspace did not load back");

    if (!floors.load(kScope, floor_ms)) die("the load floor failed");
    load_floor_ms.push_back(floor_ms);

    start = Clock::now();
    if (!workspace_cache::inspect_workspace_json(data)) die("the workspace is not JSON");
    check_ms.push_back(ms_since(start));
  }

  const double save = median(save_ms), save_floor = median(save_floor_ms);
  const double load = median(load_ms), load_floor = median(load_floor_ms);
  bench::row("15 MiB workspace save, in process", save, "AES-GCM + write + fdatasync", save_floor, "ms",
             bench::Better::Lower, 2.0);
  bench::row("15 MiB workspace load, in process", load, "read + AES-GCM open", load_floor, "ms", bench::Better::Lower,
             2.0);
  std::printf("workspace of %zu bytes, scoped, %d rounds (medians); its JSON check alone: %.1f ms\n", data.size(),
              kRounds, median(check_ms));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
