// libFuzzer target for the sealed workspace files and the stored workspace
// key: whatever sits in a ".sealed" file or in the key's credential item.
//
// Input: one mode byte, then the data.
//   mode % 3 == 0: the data is a sealed file; it is opened from memory and
//                  from a real file, under the key and a scope.
//   mode % 3 == 1: the data is a workspace text; it is sealed, written with
//                  write_sealed and read back, whole and damaged.
//   mode % 3 == 2: the data is the stored key's secret.
//
// Checks, besides memory and undefined-behaviour errors and escaping
// exceptions: reading from memory and from a file agree; whatever opens is
// UTF-8 of the file's length less 34 bytes; a sealed text opens as itself
// under its scope only, and not after any byte of it changed or it was cut
// short; a replaced file keeps its predecessor as the backup; a stored key
// is accepted exactly when its trimmed text is 43 characters of unpadded
// URL-safe Base64, and a missing one is created and stored in that form.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "account_storage/account_storage.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "workspace_cache/sealed_file.hpp"

namespace {

// The result holds a value equal to the expected one.
template <class R, class V>
bool holds(const R& result, const V& value) {
  return result.has_value() && *result == value;
}

using namespace rilo;
using namespace rilo::workspace_cache;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::string_view kScope = "member-fuzz";
constexpr WorkspaceKey kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A private folder for the files, removed at exit; in memory where it can
// be, since every save flushes.
struct Folder {
  std::string path;
  int fd = -1;
  Folder() {
    char templ[] = "/dev/shm/rilo-fuzz-sealed-XXXXXX";
    char fallback[] = "/tmp/rilo-fuzz-sealed-XXXXXX";
    char* made = mkdtemp(templ);
    if (!made) made = mkdtemp(fallback);
    if (!made) __builtin_trap();
    path = made;
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(fd >= 0);
  }
  ~Folder() {
    for (const char* name : {"w.sealed", "w.sealed.backup", "w.sealed.pending", "f.sealed"}) unlinkat(fd, name, 0);
    close(fd);
    rmdir(path.c_str());
  }
};

Folder& folder() {
  static Folder made;
  return made;
}

void write_file(const std::string& name, ByteView bytes) {
  int fd = openat(folder().fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0);
  require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void check_opening(ByteView file) {
  auto text = open_sealed(kKey, kScope, file);
  write_file("f.sealed", file);
  require(holds(read_sealed(folder().fd, "f.sealed", kKey, kScope), text));
  if (!text) return;
  require(file.size() >= kSealedOverhead && text->size() == file.size() - kSealedOverhead);
  require(valid_utf8(*text));
  require(!open_sealed(kKey, "member-other", file));
}

void check_sealing(std::string_view plaintext, unsigned damage) {
  auto sealed = seal(kKey, kScope, plaintext);
  require(sealed.has_value() && sealed->size() == plaintext.size() + kSealedOverhead);
  require(std::string_view(reinterpret_cast<const char*>(sealed->data()), 6) == std::string_view("RLWC1\0", 6));
  const bool text = valid_utf8(plaintext);
  require(open_sealed(kKey, kScope, *sealed) == (text ? std::optional<std::string>(plaintext) : std::nullopt));
  require(!open_sealed(kKey, "member-fuzz2", *sealed));

  // Any changed byte, and any shorter file, no longer opens.
  Bytes changed = *sealed;
  changed[damage % changed.size()] ^= static_cast<std::uint8_t>(1u << (damage % 8));
  require(!open_sealed(kKey, kScope, changed));
  require(!open_sealed(kKey, kScope, ByteView(*sealed).first(damage % sealed->size())));

  // Through the files: the previous text becomes the backup.
  const int dir = folder().fd;
  unlinkat(dir, "w.sealed", 0);
  unlinkat(dir, "w.sealed.backup", 0);
  require(
      write_sealed(dir, "w.sealed.pending", "w.sealed", "w.sealed.backup", kKey, kScope, "{\"first\":1}").has_value());
  require(write_sealed(dir, "w.sealed.pending", "w.sealed", "w.sealed.backup", kKey, kScope, plaintext).has_value());
  require(
      holds(read_sealed(dir, "w.sealed", kKey, kScope), (text ? std::optional<std::string>(plaintext) : std::nullopt)));
  require(holds(read_sealed(dir, "w.sealed.backup", kKey, kScope), std::optional<std::string>("{\"first\":1}")));
}

void check_stored_key(std::string_view secret) {
  // The credential stores hand back UTF-8 text only.
  if (!valid_utf8(secret)) return;
  auto store = std::make_shared<account_storage::MemoryCredentialStore>();
  const std::string service = "app.fuzz.oidc";
  const std::string account(account_storage::kWorkspaceKeyAccount);
  require(store->set(service, account, secret).has_value());

  std::optional<WorkspaceKey> slot;
  auto key = workspace_cache_key(Result<std::string>(service), store, slot);
  auto decoded = base64url_decode(trim_unicode_whitespace(secret));
  if (key.has_value()) {
    require(decoded && decoded->size() == 32 && std::equal(decoded->begin(), decoded->end(), key->begin()));
    require(slot == *key);
    auto stored = store->get(service, account);  // never rewritten
    require(stored.has_value() && *stored == std::string(secret));
  } else {
    require(key.error() == kKeyInvalid);
    require(!slot.has_value());
    require(!decoded || decoded->size() != 32);
  }

  // Nothing stored: a key is made and stored as 43 characters.
  auto empty = std::make_shared<account_storage::MemoryCredentialStore>();
  std::optional<WorkspaceKey> fresh_slot;
  auto fresh = workspace_cache_key(Result<std::string>(service), empty, fresh_slot);
  require(fresh.has_value());
  auto stored = empty->get(service, account);
  require(stored.has_value() && stored->size() == 43);
  auto again = base64url_decode(*stored);
  require(again && std::equal(again->begin(), again->end(), fresh->begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = bytes[0];
  ByteView data(bytes + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  switch (mode % 3) {
    case 0:
      check_opening(data);
      break;
    case 1:
      check_sealing(text, mode / 3 + static_cast<unsigned>(size) * 7);
      break;
    case 2:
      check_stored_key(text);
      break;
  }
  return 0;
}
