#include "workspace_cache/sealed_file.hpp"

#include <algorithm>
#include <cstring>

#include "account_storage/account_storage.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"
#include "common/utf8.hpp"

namespace rilo::workspace_cache {
namespace {

constexpr std::uint8_t kMagic[6] = {'R', 'L', 'W', 'C', '1', 0x00};

std::unexpected<std::string> os_failure(int error) { return fail(os_error_text(error)); }

}  // namespace

Result<WorkspaceKey> workspace_cache_key(const Result<std::string>& credential_namespace,
                                         const std::shared_ptr<account_storage::CredentialStore>& store,
                                         std::optional<WorkspaceKey>& slot) {
  using account_storage::StoreFailure;
  if (slot) return *slot;
  if (!credential_namespace) return fail(credential_namespace.error());
  auto entry = account_storage::open_entry(store, *credential_namespace,
                                           std::string(account_storage::kWorkspaceKeyAccount));
  if (!entry) return fail(std::string(kStorageUnavailable));

  WorkspaceKey key{};
  auto stored = entry->get();
  if (stored) {
    auto decoded = base64url_decode(trim_unicode_whitespace(*stored));
    if (!decoded || decoded->size() != key.size()) return fail(std::string(kKeyInvalid));
    std::copy(decoded->begin(), decoded->end(), key.begin());
  } else if (stored.error().kind == StoreFailure::NoEntry) {
    // Nothing saved (a locked store never reports NoEntry), so nothing can be
    // overwritten here.
    secure_random_fill(key);
    if (!entry->set(base64url_encode(key))) return fail(std::string(kStorageUnavailable));
  } else {
    return fail(std::string(kStorageUnavailable));
  }
  slot = key;
  return key;
}

Result<Bytes> seal(const WorkspaceKey& key, std::string_view scope, std::string_view plaintext) {
  Bytes sealed(plaintext.size() + kSealedOverhead);
  std::memcpy(sealed.data(), kMagic, sizeof kMagic);
  auto nonce = std::span(sealed).subspan(sizeof kMagic, kAesGcmNonceSize);
  secure_random_fill(nonce);
  auto encrypted = aes256gcm_seal_into(key, nonce, as_bytes(scope), as_bytes(plaintext),
                                       std::span(sealed).subspan(kSealedHeaderSize));
  if (!encrypted) return fail(std::string(kEncryptionUnavailable));
  return sealed;
}

std::optional<std::string> open_sealed(const WorkspaceKey& key, std::string_view scope, ByteView file) {
  if (file.size() < kSealedHeaderSize || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (file.size() < kSealedOverhead) return std::nullopt;
  std::string text(file.size() - kSealedOverhead, '\0');
  auto out = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (!aes256gcm_open_into(key, file.subspan(sizeof kMagic, kAesGcmNonceSize), as_bytes(scope),
                           file.subspan(kSealedHeaderSize), out))
    return std::nullopt;
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

Result<void> replace_file(int dir_fd, const std::string& pending, const std::string& current,
                          const std::string& backup, ByteView bytes) {
  {
    auto file = sys::open_at(dir_fd, pending, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return os_failure(file.error());
    if (auto written = sys::write_all(file->get(), bytes); !written) return os_failure(written.error());
    if (auto flushed = sys::full_flush(file->get()); !flushed) return os_failure(flushed.error());
  }  // the pending file is closed on every path

  if (sys::stat_at(dir_fd, current)) {
    auto from = sys::open_at(dir_fd, current, O_RDONLY);
    if (!from) return os_failure(from.error());
    auto to = sys::open_at(dir_fd, backup, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!to) return os_failure(to.error());
    if (auto copied = sys::copy_contents(from->get(), to->get()); !copied) return os_failure(copied.error());
  }
  if (auto renamed = sys::rename_at(dir_fd, pending, dir_fd, current); !renamed) return os_failure(renamed.error());
  if (auto flushed = sys::flush_directory(dir_fd); !flushed) return os_failure(flushed.error());
  return {};
}

}  // namespace rilo::workspace_cache
