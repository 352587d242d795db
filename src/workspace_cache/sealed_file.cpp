#include "workspace_cache/sealed_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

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
  auto entry =
      account_storage::open_entry(store, *credential_namespace, std::string(account_storage::kWorkspaceKeyAccount));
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
    if (!try_secure_random_fill(key)) return fail(std::string(kEncryptionUnavailable));
    if (!entry->set(base64url_encode(key))) return fail(std::string(kStorageUnavailable));
  } else {
    return fail(std::string(kStorageUnavailable));
  }
  slot = key;
  return key;
}

namespace {

constexpr std::size_t kPiece = 1 << 20;

// The sealed form of plaintext, handed to sink in order: header, then the
// ciphertext piece by piece, then the tag. A sink failure is returned as it
// is; sealing failures are "Workspace cache encryption is unavailable.".
Result<void> seal_to(const WorkspaceKey& key, std::string_view scope, std::string_view plaintext,
                     const std::function<Result<void>(ByteView)>& sink) {
  std::uint8_t header[kSealedHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  if (!try_secure_random_fill(std::span(header).subspan(sizeof kMagic, kAesGcmNonceSize)))
    return fail(std::string(kEncryptionUnavailable));
  auto encryptor = Aes256GcmEncryptor::start(key, std::span(header).subspan(sizeof kMagic), as_bytes(scope));
  if (!encryptor) return fail(std::string(kEncryptionUnavailable));
  TRY(sink(header));

  Bytes piece(std::min(kPiece, plaintext.size()));
  for (std::size_t at = 0; at < plaintext.size(); at += kPiece) {
    ByteView in = as_bytes(plaintext.substr(at, kPiece));
    auto out = std::span(piece).first(in.size());
    if (!encryptor->update(in, out)) return fail(std::string(kEncryptionUnavailable));
    TRY(sink(out));
  }
  auto tag = encryptor->finish();
  if (!tag) return fail(std::string(kEncryptionUnavailable));
  return sink(*tag);
}

bool header_is_sealed(ByteView header) {
  return header.size() >= kSealedHeaderSize && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0;
}

}  // namespace

Result<Bytes> seal(const WorkspaceKey& key, std::string_view scope, std::string_view plaintext) {
  Bytes sealed;
  sealed.reserve(plaintext.size() + kSealedOverhead);
  TRY(seal_to(key, scope, plaintext, [&](ByteView bytes) -> Result<void> {
    sealed.insert(sealed.end(), bytes.begin(), bytes.end());
    return {};
  }));
  return sealed;
}

std::optional<std::string> open_sealed(const WorkspaceKey& key, std::string_view scope, ByteView file) {
  if (!header_is_sealed(file)) return std::nullopt;
  if (file.size() < kSealedOverhead) return std::nullopt;
  std::string text(file.size() - kSealedOverhead, '\0');
  auto out = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (!aes256gcm_open_detached(key, file.subspan(sizeof kMagic, kAesGcmNonceSize), as_bytes(scope),
                               file.subspan(kSealedHeaderSize, text.size()), file.last(kAesGcmTagSize), out))
    return std::nullopt;
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

Result<UniqueFd> open_for_reading(int dir_fd, const std::string& name) {
  auto file = sys::open_at(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return os_failure(file.error());
  auto status = sys::fstat(file->get());
  if (!status) return os_failure(status.error());
  if (!S_ISREG(status->st_mode)) return fail(std::string(kNotRegularFile));
  return std::move(*file);
}

Result<UniqueFd> create_afresh(int dir_fd, const std::string& name) {
  if (auto removed = sys::unlink_at(dir_fd, name); !removed && removed.error() != ENOENT)
    return os_failure(removed.error());
  auto file = sys::open_at(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!file) return os_failure(file.error());
  return std::move(*file);
}

namespace {

// From this size on, a text asked for as JSON is written as JSON beside its
// decryption; a smaller one is written sooner than a thread starts.
constexpr std::size_t kBesideBytes = 1u << 20;
// A sealed file is read and decrypted a piece of this size at a time, so
// that each piece is still in the processor's cache when it is decrypted.
constexpr std::size_t kReadPiece = 256 * 1024;

// Writes a text as a JSON string on a thread of its own while the text is
// still arriving in its buffer, front to back.
class WriterBeside {
 public:
  // Null when no thread can start.
  static std::unique_ptr<WriterBeside> start(const char* text, std::size_t length) {
    auto beside = std::unique_ptr<WriterBeside>(new WriterBeside(text, length));
    try {
      beside->thread_ = std::thread([raw = beside.get()] { raw->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return beside;
  }
  ~WriterBeside() { abandon(); }

  // Bytes [0, size) of the text are final.
  void arrived(std::size_t size) {
    ready_.store(size, std::memory_order_release);
    ready_.notify_one();
  }
  // After arrived(length): the value; nullopt when the text is not UTF-8.
  std::optional<Json> finish() {
    thread_.join();
    auto value = writer_.finish();
    if (!value) writer_.discard();
    return value;
  }
  // Stops reading the text and wipes what was written.
  void abandon() {
    if (thread_.joinable()) {
      arrived(kAbandoned);
      thread_.join();
    }
    writer_.discard();
  }

 private:
  static constexpr std::size_t kAbandoned = std::numeric_limits<std::size_t>::max();

  WriterBeside(const char* text, std::size_t length) : text_(text), length_(length), writer_(length) {}

  void run() {
    for (std::size_t done = 0; done < length_;) {
      ready_.wait(done, std::memory_order_acquire);
      const std::size_t ready = ready_.load(std::memory_order_acquire);
      if (ready == kAbandoned || !writer_.append({text_ + done, ready - done})) return;
      done = ready;
    }
  }

  const char* const text_;
  const std::size_t length_;
  JsonStringWriter writer_;
  std::atomic<std::size_t> ready_{0};
  std::thread thread_;
};

}  // namespace

Result<std::optional<std::string>> read_sealed(int dir_fd, const std::string& name, const WorkspaceKey& key,
                                               std::string_view scope, std::optional<Json>* as_json) {
  const std::optional<std::string> unreadable;
  auto file = open_for_reading(dir_fd, name);
  if (!file) {
    if (file.error() == kNotRegularFile) return fail(file.error());
    return unreadable;
  }
  auto status = sys::fstat(file->get());
  if (!status || status->st_size < 0) return unreadable;
  const auto size = static_cast<std::size_t>(status->st_size);
  if (size > kMaxSealedSize) return unreadable;

  auto read_exactly = [&](std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
      auto got = sys::read(file->get(), into.data() + done, into.size() - done);
      if (!got || *got == 0) return false;
      done += *got;
    }
    return true;
  };
  if (size < kSealedOverhead) {
    // Too short for a tag: unreadable whatever it holds (still read, so that
    // a file that grew meanwhile is not mistaken).
    Bytes small(size);
    if (!read_exactly(small)) return unreadable;
    return open_sealed(key, scope, small);
  }
  std::uint8_t header[kSealedHeaderSize];
  std::uint8_t tag[kAesGcmTagSize];
  auto at_end = [&] {
    std::uint8_t extra;
    auto more = sys::read(file->get(), &extra, 1);
    return more && *more == 0;  // otherwise it changed
  };
  std::string text;
  bool opened = false;
  std::unique_ptr<WriterBeside> beside;
  // The body is read straight into the text's memory, left unfilled until
  // then, and decrypted there a piece at a time. The length given to the
  // callback is not used: libstdc++ 12 passes the capacity (30 for a 16-byte
  // text), not the size.
  const std::size_t length = size - kSealedOverhead;
  text.resize_and_overwrite(length, [&](char* data, std::size_t) {
    if (!read_exactly(header) || !header_is_sealed(header)) return std::size_t{0};
    auto opener = Aes256GcmDecryptor::start(key, std::span(header).subspan(sizeof kMagic), as_bytes(scope));
    if (!opener) return std::size_t{0};
    if (as_json && length >= kBesideBytes) beside = WriterBeside::start(data, length);
    auto body = std::span(reinterpret_cast<std::uint8_t*>(data), length);
    std::size_t done = 0;
    while (done < length) {
      auto piece = body.subspan(done, std::min(kReadPiece, length - done));
      if (!read_exactly(piece) || !opener->update(piece, piece)) break;
      done += piece.size();
      if (beside) beside->arrived(done);
    }
    const bool complete = done == length && read_exactly(tag) && at_end();
    opened = opener->finish(complete ? ByteView(tag) : ByteView(), {}) && complete;
    if (!opened) {
      // Nothing of a plaintext that is not authentic stays behind. The
      // writer thread may still be reading it: it is stopped (and joined)
      // first, and only then is the text wiped here, which is why finish()
      // above is given no buffer of its own to wipe.
      if (beside) beside->abandon();
      beside.reset();
      secure_wipe(body.first(done));
    }
    return opened ? length : 0;
  });
  if (!opened) return unreadable;
  if (beside) {
    auto value = beside->finish();
    if (!value) return unreadable;  // not UTF-8
    *as_json = std::move(value);
  } else if (!valid_utf8(text)) {
    return unreadable;
  }
  return std::optional<std::string>(std::move(text));
}

Result<void> write_pending(int dir_fd, const std::string& pending, const std::function<Result<void>(int fd)>& write) {
  UniqueFd file = TRY(create_afresh(dir_fd, pending));
  TRY(write(file.get()));
  if (auto flushed = sys::full_flush(file.get()); !flushed) return os_failure(flushed.error());
  return {};
}

Result<void> copy_to_backup(int dir_fd, const std::string& current, const std::string& backup) {
  UniqueFd from = TRY(open_for_reading(dir_fd, current));
  UniqueFd to = TRY(create_afresh(dir_fd, backup));
  if (auto copied = sys::copy_contents(from.get(), to.get()); !copied) return os_failure(copied.error());
  return {};
}

Result<void> commit_pending(int dir_fd, const std::string& pending, const std::string& current,
                            const std::string& backup, UniqueFd* replaced) {
  if (!sys::stat_at(dir_fd, current)) {
    if (auto renamed = sys::rename_at(dir_fd, pending, dir_fd, current); !renamed) return os_failure(renamed.error());
  } else if (auto swapped = sys::rename_exchange_at(dir_fd, pending, dir_fd, current); swapped) {
    // The new text is current and the previous one sits under the pending
    // name; it becomes the backup. Same outcome as copying the previous file
    // over the backup before the rename, without copying 15 MiB.
    if (replaced) {
      auto held = sys::open_at(dir_fd, backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (held) *replaced = std::move(*held);
    }
    if (auto renamed = sys::rename_at(dir_fd, pending, dir_fd, backup); !renamed) {
      // Swap back, so that a failed save leaves the previous text current.
      (void)sys::rename_exchange_at(dir_fd, pending, dir_fd, current);
      return os_failure(renamed.error());
    }
  } else if (swapped.error() == EINVAL || swapped.error() == ENOTSUP || swapped.error() == ENOSYS) {
    // File systems that cannot swap names: copy, then rename.
    TRY(copy_to_backup(dir_fd, current, backup));
    if (auto renamed = sys::rename_at(dir_fd, pending, dir_fd, current); !renamed) return os_failure(renamed.error());
  } else {
    return os_failure(swapped.error());
  }
  if (auto flushed = sys::flush_directory(dir_fd); !flushed) return os_failure(flushed.error());
  return {};
}

Result<void> write_sealed(int dir_fd, const std::string& pending, const std::string& current, const std::string& backup,
                          const WorkspaceKey& key, std::string_view scope, std::string_view plaintext,
                          const std::function<Result<void>()>& before_commit, UniqueFd* replaced) {
  TRY(write_pending(dir_fd, pending, [&](int fd) {
    std::uint64_t at = 0;
    return seal_to(key, scope, plaintext, [&](ByteView bytes) -> Result<void> {
      if (auto written = sys::write_all(fd, bytes); !written) return os_failure(written.error());
      // The disk starts on each piece while the next is sealed; the flush
      // before the commit then waits for the last ones only.
      sys::start_writeback(fd, at, bytes.size());
      at += bytes.size();
      return {};
    });
  }));
  if (before_commit) {
    if (auto ready = before_commit(); !ready) {
      (void)sys::unlink_at(dir_fd, pending);
      return ready;
    }
  }
  return commit_pending(dir_fd, pending, current, backup, replaced);
}

}  // namespace rilo::workspace_cache
