/*
 * Performs HTTPS exchanges through libcurl, either collecting a bounded body in memory or handing
 * it on piece by piece. A Client holds a Transport chosen by the content of its extra certificate
 * file; each exchange leases one handle from it, sets it up, runs it and gives it back. Callbacks
 * record what arrives in an Exchange or StreamExchange local to the call, and the flags they set
 * decide afterwards between a response and a Failure. One process-wide mutex guards the registry
 * of transports, while each transport has its own locks for idle handles and shared caches.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/sys.hpp"

namespace rilo::http {
namespace {

// 4 MiB, which also keeps the PEM size within the int that BIO_new_mem_buf() takes.
constexpr std::size_t kMaxCaFileSize = 4u * 1024 * 1024;

// Client::create() calls this before it makes a transport. Threads arriving together wait for the
// one initialisation, and its result is kept: a failure is not tried again.
bool global_init_ok() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Folds only ASCII letters and ignores the locale, so "content-length" matches "Content-Length"
// everywhere.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line ends are cut only at the back, where a header line carries its CR and LF. The result is a
// view into the argument and lives no longer than it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Adds every certificate of a PEM text to the store; returns how many.
int add_pem_certificates(X509_STORE* store, const std::string& pem) {
  // The BIO reads from pem directly without copying, so pem must outlive it.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A null store only counts, which lets create() check a file before a transport is built. The
    // store takes its own reference, so the certificate is freed here whether or not it was added.
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  // The loop ends with a failed read, which leaves an error in this thread's OpenSSL queue. It is
  // cleared so that a later TLS call does not report it.
  ERR_clear_error();
  return added;
}

// Where the system's trusted certificates are, as libcurl was built to find
// them. A certificate directory (one file per certificate, found by subject)
// is read lazily: a handshake reads only the authority it needs, once per
// process. Without one, the bundle file is read and parsed once per store.
bool add_system_certificates(X509_STORE* store) {
  // The sources are tried in order, directory, bundle file, then OpenSSL's default paths, and a
  // later one is used only when the earlier ones did not load.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool any = false;
  if (info != nullptr && info->capath != nullptr) any = X509_STORE_load_path(store, info->capath) == 1;
  if (!any && info != nullptr && info->cainfo != nullptr) any = X509_STORE_load_file(store, info->cainfo) == 1;
  if (!any) any = X509_STORE_set_default_paths(store) == 1;
  ERR_clear_error();
  return any;
}

}  // namespace

// One per trust configuration (the extra certificate file's content), kept
// for the whole process: the certificate store every TLS connection checks
// against, the TLS sessions to resume, and idle libcurl handles that keep
// their connections alive between exchanges.
class Transport {
 public:
  // The transport made earlier for exactly this text, if any: its
  // certificates were read and checked then.
  static std::shared_ptr<Transport> existing(const std::string& extra_ca_pem) {
    std::lock_guard lock(registry_mutex());
    for (const auto& [pem, transport] : registry())
      if (pem == extra_ca_pem) return transport;
    return nullptr;
  }

  // The transport made for the extra certificate file at path when it was
  // last read, while that file is as it was then: the same file, size and
  // times. Clients are made per call; such a file is not read again.
  static std::shared_ptr<Transport> for_unchanged_file(const std::string& path) {
    // The file is examined before the lock is taken, so a slow disk does not hold up other users
    // of the registry. A missing file gives null here, and create() then reports the error when it
    // opens the file.
    auto status = sys::stat_path(path);
    if (!status) return nullptr;
    std::lock_guard lock(registry_mutex());
    const ReadFile& last = last_file();
    return last.path == path && same_file(last.status, *status) ? last.transport : nullptr;
  }
  // Remembers the transport for the file at path as it was before it was read.
  static void remember_file(const std::string& path, const struct stat& status, std::shared_ptr<Transport> transport) {
    std::lock_guard lock(registry_mutex());
    // There is one slot, so a second path replaces the first. A file that lost its slot is read
    // again, but existing() still finds its transport by content.
    last_file() = ReadFile{path, status, std::move(transport)};
  }

  static Result<std::shared_ptr<Transport>> for_extra_certificates(const std::string& extra_ca_pem) {
    // The lock is held through the whole build, so two threads with the same text cannot make two
    // transports. The lookup is repeated because another thread may have added one since
    // existing() let go of the lock.
    std::lock_guard lock(registry_mutex());
    auto* transports = &registry();
    for (const auto& [pem, transport] : *transports)
      if (pem == extra_ca_pem) return transport;
    // The constructor is private, so std::make_shared cannot be used. A failure below returns
    // before the registry is touched, and the next call starts afresh.
    std::shared_ptr<Transport> made(new Transport());
    if (!made->share_ || !made->store_) return fail("The HTTP library could not be initialised.");
    add_system_certificates(made->store_.get());
    if (!extra_ca_pem.empty() && add_pem_certificates(made->store_.get(), extra_ca_pem) == 0)
      return fail("The extra certificate file holds no certificate.");
    ERR_clear_error();
    transports->emplace_back(extra_ca_pem, made);
    return made;
  }

  // A handle for one exchange, with the connections it kept; back to the
  // idle list when the lease ends.
  class Lease {
   public:
    // Holds a plain reference, so the transport must outlive the lease; in a Client call its
    // shared pointer sees to that.
    Lease(Transport& owner, CURL* handle) : owner_(owner), handle_(handle) {}
    // Two copies would give the same handle back twice.
    Lease(const Lease&) = delete;
    ~Lease() {
      if (handle_) owner_.give_back(handle_);
    }
    CURL* get() const { return handle_; }

   private:
    Transport& owner_;
    CURL* handle_;
  };

  std::optional<Lease> lease() {
    CURL* handle = nullptr;
    {
      std::lock_guard lock(idle_mutex_);
      // Takes the handle returned last, whose connections have been idle for the shortest time.
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    // An idle handle still has options that point at locals of its last exchange, such as the
    // header list and the error buffer. The reset clears them before the handle runs again.
    if (handle)
      curl_easy_reset(handle);  // keeps the handle's live connections
    else
      handle = curl_easy_init();
    if (!handle) return std::nullopt;
    // Set again for each lease, together with the trust options below, because a new handle has
    // none of them.
    curl_easy_setopt(handle, CURLOPT_SHARE, share_.get());
    // The store below is the only trust source: libcurl loads no file per connection.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, use_store);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store_.get());
    // The deleted copy constructor also leaves Lease without a move, so it is built in place
    // inside the optional.
    return std::optional<Lease>(std::in_place, *this, handle);
  }

 private:
  // Limits the handles kept, not the exchanges running: when six end together, four handles stay
  // and two are closed.
  static constexpr std::size_t kMaxIdle = 4;

  struct ReadFile {
    std::string path;
    struct stat status {};
    std::shared_ptr<Transport> transport;
  };
  // A file replaced by a rename shows a different inode, and one rewritten in place at the same
  // length shows different times, so both are read again.
  static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  static ReadFile& last_file() {
    // NOTE: never destroyed, like the registry.
    static auto* file = new ReadFile;
    return *file;
  }

  static std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::pair<std::string, std::shared_ptr<Transport>>>& registry() {
    // NOTE: never destroyed: exchanges may still run on other threads while
    // the process ends.
    static auto* transports = new std::vector<std::pair<std::string, std::shared_ptr<Transport>>>;
    return *transports;
  }

  Transport() : share_(curl_share_init()), store_(X509_STORE_new()) {
    if (!share_) return;
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, unlock_shared);
    // The lock callbacks get this pointer back, so a Transport must stay at one address; it is
    // only ever made on the heap.
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    // Handles share TLS sessions and DNS results. Live connections stay with the handle that
    // opened them.
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  static CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
    // set1 takes a reference for the SSL context, so the transport keeps its own and one store
    // serves many connections.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
  }

  static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock_shared(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  void give_back(CURL* handle) {
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
      }
    }
    // Done outside the lock because closing a handle may also close its connections, which can
    // take time.
    curl_easy_cleanup(handle);
  }

  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  };

  // One mutex for each kind of shared data, so a DNS lookup does not wait for the session cache.
  // The callbacks take the index modulo this count to stay inside the array.
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  // Declared before share_ and so destroyed after it: curl_share_cleanup() still calls the lock
  // functions.
  std::array<std::mutex, kLocks> locks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::unique_ptr<X509_STORE, StoreDeleter> store_;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
};

namespace {

// What one exchange collects while libcurl runs it.
struct Exchange {
  const Request* request = nullptr;
  Response response;
  // Set at the blank line that ends a final header block. From then on a failure is reported as a
  // response with an unread body instead of a Failure.
  bool headers_done = false;
  // Marks a stop made by a callback, which libcurl reports as an error just like a real one.
  bool stopped_by_us = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl passes one whole header line at a time, without a terminating zero, so its length must
  // come from here.
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx answer came before, or this is the first).
    ex->response.headers.clear();
    ex->response.content_length.reset();
    ex->headers_done = false;
    // In "HTTP/1.1 200 OK" the first space is at index 8 and the three characters after it give
    // 200. A line without a space leaves the status at 0.
    auto first_space = line.find(' ');
    int status = 0;
    if (first_space != std::string_view::npos) {
      auto rest = line.substr(first_space + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
    }
    ex->response.status = status;
    return length;
  }
  if (trim(line).empty()) {
    // The blank line after an interim 1xx block does not count, since the final block is still to
    // come.
    if (ex->response.status >= 200) {
      ex->headers_done = true;
      const auto& length_limit = ex->request->body_limit;
      // A length equal to the limit passes. Without a usable Content-Length the limit is kept by
      // the body callback alone.
      if (ex->response.content_length && *ex->response.content_length > length_limit) {
        ex->response.body_status = BodyStatus::NotRead;
        ex->stopped_by_us = true;
        return 0;  // stops the exchange before the body is read
      }
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  Header header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
  if (iequals(header.name, "Content-Length")) {
    std::uint64_t value = 0;
    // The whole value must be a number that fits: "12abc" or an overflowing value leaves
    // content_length unset instead of giving a partial result.
    auto [end, ec] = std::from_chars(header.value.data(), header.value.data() + header.value.size(), value);
    if (ec == std::errc() && end == header.value.data() + header.value.size() && !header.value.empty())
      ex->response.content_length = value;
  }
  ex->response.headers.push_back(std::move(header));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  // Cannot wrap, because the body never grows past the limit. With a limit of 10 and 8 bytes held,
  // a chunk of 5 finds room for 2; those are kept and the status becomes TooLarge.
  std::size_t room = ex->request->body_limit - ex->response.body.size();
  if (length > room) {
    ex->response.body.append(data, room);
    ex->response.body_status = BodyStatus::TooLarge;
    ex->stopped_by_us = true;
    return 0;  // stops the exchange
  }
  ex->response.body.append(data, length);
  return length;
}

// The rules every exchange follows, whatever its time limits.
void apply_house_rules(CURL* h, const std::string& url, char* error_text) {
  // libcurl keeps this pointer without copying the text, so the buffer must last for the exchange
  // and hold CURL_ERROR_SIZE bytes.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is handed to the caller as an ordinary 3xx answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // With 2 the certificate must also name the requested host, not merely be issued by a trusted
  // authority.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
}

Failure failure_from(CURLcode code, const char* error_text) {
  Failure failure;
  // libcurl does not fill the buffer for every error, so the general text for the code stands in.
  failure.detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      failure.kind = Failure::Kind::Timeout;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      failure.kind = Failure::Kind::Refused;
      break;
    default:
      failure.kind = Failure::Kind::Network;
      break;
  }
  return failure;
}

// A CR or LF would begin a new header line, and a zero byte would cut the text short where it is
// passed on as a C string.
bool header_text_ok(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

// Returns the first match when a name occurs several times. The view points into this response and
// must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Result<Client> Client::create(ClientOptions options) {
  if (!global_init_ok()) return fail("The HTTP library could not be initialised.");
  std::string pem;
  std::optional<struct stat> read_status;
  std::shared_ptr<Transport> known;
  if (!options.extra_ca_file.empty()) {
    // The cheapest check comes first: an unchanged file costs one stat, known content costs a
    // read, and only new content builds a certificate store.
    if (auto known = Transport::for_unchanged_file(options.extra_ca_file))
      return Client(std::move(options), std::move(known));
    auto fd = sys::open(options.extra_ca_file, O_RDONLY | O_CLOEXEC);
    if (!fd) return fail("The extra certificate file could not be opened: " + os_error_text(fd.error()));
    // What the file is before it is read: a change while it is read shows
    // as a different file next time.
    if (auto status = sys::fstat(fd->get())) read_status = *status;
    // Asking for one byte over the limit, 4,194,305, tells a file of exactly the allowed size from
    // a longer one.
    auto bytes = sys::read_to_end(fd->get(), kMaxCaFileSize + 1);
    if (!bytes) return fail("The extra certificate file could not be read: " + os_error_text(bytes.error()));
    if (bytes->size() > kMaxCaFileSize) return fail("The extra certificate file is too large.");
    pem.assign(bytes->begin(), bytes->end());
    // A text read before (from another file, say) is not parsed again.
    known = Transport::existing(pem);
    // Counting first refuses a file without certificates before the system's certificates are
    // loaded for it.
    if (!known && add_pem_certificates(nullptr, pem) == 0)
      return fail("The extra certificate file holds no certificate.");
  }
  // Without an extra file pem stays empty, so such clients all share one transport.
  auto transport = known ? std::move(known) : TRY(Transport::for_extra_certificates(pem));
  if (read_status) Transport::remember_file(options.extra_ca_file, *read_status, transport);
  return Client(std::move(options), std::move(transport));
}

Expected<Response, Failure> Client::send(const Request& request) const {
  auto refused = [](std::string detail) { return std::unexpected(Failure{Failure::Kind::Refused, std::move(detail)}); };
  // Checked before a handle is leased, so a refused URL costs nothing.
  if (!header_text_ok(request.url)) return refused("The URL contains a line break.");

  auto handle = transport_->lease();
  if (!handle) return std::unexpected(Failure{Failure::Kind::Network, "The HTTP library could not start a request."});
  CURL* h = handle->get();

  Exchange ex;
  ex.request = &request;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    // Appending to a list that is not empty returns the same head. Without the release, reset()
    // would free the very list it is about to hold.
    headers.reset(next);
    return true;
  };
  for (const auto& header : request.headers) {
    // A colon inside the name would move the point where the name ends and the value begins.
    if (header.name.empty() || !header_text_ok(header.name) || !header_text_ok(header.value) ||
        header.name.find(':') != std::string::npos)
      return refused("A request header is malformed.");
    if (!append_header(header.name + ": " + header.value)) return refused("A request header could not be added.");
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!append_header("Expect:")) return refused("A request header could not be added.");

  apply_house_rules(h, request.url, error_text);
  // libcurl may send a request again when a reused connection turns out to be closed. A new
  // connection rules out that repeat.
  if (request.resend == Resend::Never) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // Covers the whole exchange, from connecting to the last byte of the body.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.method == Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. libcurl does not copy the data, which is
    // fine here because the call blocks while request is alive.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(h);
  // Looked at before the code, because a callback that returns 0 makes libcurl report a write
  // error although the response is usable.
  if (ex.stopped_by_us) return std::move(ex.response);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = static_cast<int>(status);
    return std::move(ex.response);
  }
  // The connection failed or timed out during the body. The caller gets the status, the headers
  // and whatever part of the body arrived.
  if (ex.headers_done) {
    ex.response.body_status = BodyStatus::ReadFailed;
    return std::move(ex.response);
  }
  return std::unexpected(failure_from(code, error_text));
}

// ---- Streaming downloads -----------------------------------------------------

namespace {

struct StreamExchange {
  Request limits;  // only body_limit is read, by on_header
  Exchange head;   // the status and headers, parsed as for send
  const StreamHandlers* handlers = nullptr;
  std::uint64_t size_limit = 0;
  std::uint64_t received = 0;
  bool started = false;
  // Set by on_stream_body() when it ends the exchange itself, with the status to report.
  std::optional<StreamStatus> stopped;
  // When a byte last arrived (or the exchange began), for the stall check.
  std::chrono::steady_clock::time_point last_arrival = std::chrono::steady_clock::now();
  std::chrono::seconds stall_timeout{60};
  bool stalled = false;
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sx = static_cast<StreamExchange*>(user);
  // Header lines count as arrivals too, so a server that is still sending headers is not taken for
  // stalled.
  sx->last_arrival = std::chrono::steady_clock::now();
  return on_header(data, size, count, &sx->head);
}

// libcurl calls this at least once a second while the exchange runs.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sx = static_cast<StreamExchange*>(user);
  // With a limit of 60 seconds, 59 seconds of silence go on and 60 end the exchange. The time
  // starts when the StreamExchange is made, so waiting for the first byte counts as well.
  if (std::chrono::steady_clock::now() - sx->last_arrival < sx->stall_timeout) return 0;
  sx->stalled = true;
  return 1;  // stops the exchange
}

// Runs on_start at most once and before any piece, although it is called for each chunk and again
// at the end.
void start_stream(StreamExchange& sx) {
  if (sx.started) return;
  sx.started = true;
  if (sx.handlers->on_start) sx.handlers->on_start(sx.head.response.content_length);
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sx = static_cast<StreamExchange*>(user);
  std::size_t length = size * count;
  sx->last_arrival = std::chrono::steady_clock::now();
  if (!sx->head.response.ok()) {
    sx->stopped = StreamStatus::NotRead;
    return 0;  // another answer's body is not wanted
  }
  start_stream(*sx);
  // With a limit of 10 and 8 bytes received, a chunk of 5 passes on 2 bytes and then stops as
  // TooLarge. received never exceeds the limit, so this cannot wrap.
  std::uint64_t room = sx->size_limit - sx->received;
  bool too_large = length > room;
  std::string_view piece(data, too_large ? static_cast<std::size_t>(room) : length);
  if (!piece.empty()) {
    // Counted before on_piece answers, so received includes a piece that the handler turns down.
    sx->received += piece.size();
    if (sx->handlers->on_piece && !sx->handlers->on_piece(piece)) {
      sx->stopped = StreamStatus::Stopped;
      return 0;
    }
  }
  if (too_large) {
    sx->stopped = StreamStatus::TooLarge;
    return 0;
  }
  return length;
}

}  // namespace

std::expected<StreamedResponse, Failure> Client::stream_get(const StreamRequest& request,
                                                            const StreamHandlers& handlers) const {
  if (!header_text_ok(request.url))
    return std::unexpected(Failure{Failure::Kind::Refused, "The URL contains a line break."});
  auto handle = transport_->lease();
  if (!handle) return std::unexpected(Failure{Failure::Kind::Network, "The HTTP library could not start a request."});
  CURL* h = handle->get();

  StreamExchange sx;
  // on_header() compares against a size_t, so a larger 64-bit limit is capped where size_t is
  // narrower.
  sx.limits.body_limit = request.size_limit > std::numeric_limits<std::size_t>::max()
                             ? std::numeric_limits<std::size_t>::max()
                             : static_cast<std::size_t>(request.size_limit);
  sx.head.request = &sx.limits;
  sx.handlers = &handlers;
  sx.size_limit = request.size_limit;
  sx.stall_timeout = request.stall_timeout;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& header : request.headers) {
    if (header.name.empty() || !header_text_ok(header.name) || !header_text_ok(header.value) ||
        header.name.find(':') != std::string::npos)
      return std::unexpected(Failure{Failure::Kind::Refused, "A request header is malformed."});
    curl_slist* next = curl_slist_append(headers.get(), (header.name + ": " + header.value).c_str());
    if (next == nullptr)
      return std::unexpected(Failure{Failure::Kind::Refused, "A request header could not be added."});
    (void)headers.release();
    headers.reset(next);
  }

  apply_house_rules(h, request.url, error_text);
  // A download is never repeated: its pieces may already be in use.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Here the total timeout bounds only the connecting. A long download may run on for as long as
  // bytes keep arriving.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // libcurl calls the progress function only when this is 0, and the stall check depends on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sx);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sx);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sx);

  CURLcode code = curl_easy_perform(h);
  StreamedResponse out;
  out.status = sx.head.response.status;
  out.headers = std::move(sx.head.response.headers);
  out.content_length = sx.head.response.content_length;
  // Only on_header() sets this flag, so no piece was delivered.
  if (sx.head.stopped_by_us) {
    // The announced length is over the limit.
    out.body_status = StreamStatus::NotRead;
    return out;
  }
  if (code == CURLE_OK || sx.stopped || sx.head.headers_done) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      out.status = static_cast<int>(status);
    }
    // Comes before the failure codes: for an unsuccessful status the outcome is NotRead, however
    // the exchange ended.
    if (!out.ok()) {
      out.body_status = StreamStatus::NotRead;
      return out;
    }
    // An empty body calls on_start all the same.
    if (code == CURLE_OK) start_stream(sx);
    out.received = sx.received;
    // Asked first, because a stop by the body callback also leaves an error code, which would
    // otherwise read as ReadFailed.
    if (sx.stopped)
      out.body_status = *sx.stopped;
    else if (code == CURLE_OK)
      out.body_status = StreamStatus::Complete;
    else if (sx.stalled)
      out.body_status = StreamStatus::Stalled;
    else
      out.body_status = StreamStatus::ReadFailed;
    return out;
  }
  // Silence before the headers are complete is a Timeout failure; the same silence during the body
  // is reported above as Stalled.
  if (sx.stalled) return std::unexpected(Failure{Failure::Kind::Timeout, "No answer arrived in time."});
  return std::unexpected(failure_from(code, error_text));
}

}  // namespace rilo::http
