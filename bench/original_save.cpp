// Saving a 100 MiB original through the save registry in 1 MiB chunks,
// against the physical floor on the same disk: writing the same 100 MiB with
// a data flush and hashing them twice with OpenSSL (once while writing, once
// reading them back). Prints both times and their ratio; the goal is a ratio
// of at most 1.5.
//
// Usage: bench_original_save [directory]   (default: a fresh folder in /tmp)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"
#include "original_save/save_registry.hpp"
#include "rows.hpp"

namespace {

using namespace rilo;
using namespace rilo::original_save;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 100u * 1024 * 1024;
constexpr std::size_t kChunk = 1024u * 1024;
constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_original_save: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The floor: what any verified, durable save of these bytes has to do.
double physical_floor(const std::string& dir, const Bytes& data, const std::string& expected) {
  std::string path = dir + "/floor.bin";
  auto start = Clock::now();
  auto fd = sys::open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd) die("floor: open failed");
  Sha256 first = Sha256::create().value();
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    ByteView chunk(data.data() + at, std::min(kChunk, data.size() - at));
    if (!sys::write_all(fd->get(), chunk)) die("floor: write failed");
    first.update(chunk);
  }
  if (!sys::full_flush(fd->get())) die("floor: flush failed");
  Sha256 second = Sha256::create().value();
  std::vector<std::uint8_t> buffer(kChunk);
  for (off_t offset = 0;;) {
    auto n = sys::pread(fd->get(), buffer.data(), buffer.size(), offset);
    if (!n) die("floor: read failed");
    if (*n == 0) break;
    second.update(ByteView(buffer.data(), *n));
    offset += static_cast<off_t>(*n);
  }
  bool same = hex_encode(first.finish()) == expected && hex_encode(second.finish()) == expected;
  double elapsed = seconds_since(start);
  if (!same) die("floor: digest mismatch");
  ::unlink(path.c_str());
  return elapsed;
}

double registry_save(const std::string& dir, const std::string& journal, const Bytes& data,
                     const std::string& expected) {
  SaveRegistry registry;
  auto notices = registry.configure(journal);
  if (!notices) die("configure: " + notices.error());
  auto start = Clock::now();
  auto id = registry.reserve("main", 0);
  if (!id) die("reserve: " + id.error());
  auto started = registry.start(SaveVariant::Original, "main", *id, dir + "/saved.bin", expected, data.size(), 0);
  if (!started) die("start: " + started.error());
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    auto written = registry.write("main", *id, ByteView(data.data() + at, std::min(kChunk, data.size() - at)), 0);
    if (!written) die("write: " + written.error());
  }
  auto saved = registry.finish("main", *id, 0);
  double elapsed = seconds_since(start);
  if (!saved) die("finish: " + saved.error());
  ::unlink(saved->c_str());
  return elapsed;
}

using rilo::bench::median;

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = std::string(argv[1]) + "/rilo-bench-" + rilo::random_id();
  } else {
    base = "/tmp/rilo-bench-" + rilo::random_id();
  }
  std::string dir = base + "/dest";
  std::string journal = base + "/journal";
  std::filesystem::create_directories(dir);

  rilo::Bytes data = rilo::secure_random_bytes(kTotal);
  std::string expected = rilo::sha256_hex(data);

  // One unmeasured round of each warms the page cache and the allocator.
  physical_floor(dir, data, expected);
  registry_save(dir, journal, data, expected);

  std::vector<double> floors, saves;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate the order so neither always runs on a just-flushed disk.
    if (round % 2 == 0) {
      floors.push_back(physical_floor(dir, data, expected));
      saves.push_back(registry_save(dir, journal, data, expected));
    } else {
      saves.push_back(registry_save(dir, journal, data, expected));
      floors.push_back(physical_floor(dir, data, expected));
    }
  }
  std::filesystem::remove_all(base);

  rilo::bench::row("100 MiB save, registry in process", median(saves) * 1000, "write+fdatasync+SHA-256 x2",
                   median(floors) * 1000, "ms", rilo::bench::Better::Lower, 1.5);
  std::printf("100 MiB original in 1 MiB chunks, median of %d rounds, in %s\n", kRounds, base.c_str());
  return 0;
}
