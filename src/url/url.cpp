/*
 * Parses text into a Url with a state machine and writes the parts back out as text. Input is
 * first decoded to code points and cleaned, then Parser feeds them one at a time to the current
 * state, which fills the Url and picks the next state. A state that meets a character meant for
 * its successor steps the cursor back so it is read again. A relative reference copies the parts
 * it lacks from the base. The accessors build their strings from the stored fields, and
 * set_pathname runs the same machine from its path state.
 */
#include "url/url.hpp"

#include "common/utf8.hpp"
#include "url/encoding.hpp"

namespace rilo::url {

// The comparison is case-sensitive and relies on the scheme being stored in lower case, as Parser
// does.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" is special but has no default port, so it gives nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

namespace {

// Lies outside the Unicode range, so no character of the input can equal it.
constexpr char32_t kEof = char32_t(-1);

// Relative and RelativeSlash read the base without a null check. They are entered only by way of
// states that have made sure there is one.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// For segments already stored: the Path state rewrites "C|" to "C:", so only the colon form is
// looked for.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter must be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Needed because the hex digits of an escape may be in either case, as in "%2E" and "%2e".
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Good for one run, since the cursor, buffers and flags are not reset. It keeps a reference to the
// Url and a pointer to the base, so both must outlive it. After a failed run the Url may be partly
// filled.
class Parser {
 public:
  Parser(std::u32string input, Url& url, const Url* base, std::optional<State> state_override)
      : input_(std::move(input)), url_(url), base_(base), override_(state_override) {}

  bool run() {
    State state = override_.value_or(State::SchemeStart);
    // The end test comes after the step, so a state also gets to see kEof and can finish what it
    // has buffered. If that step moves the cursor back, the loop goes on.
    for (;; ++pointer_) {
      if (!step(state, at(pointer_))) return false;
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return true;
    }
  }

 private:
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    auto next = static_cast<std::size_t>(pointer_ + 1);
    // At the end of input next is one past the size, where substr would throw, so an empty view is
    // returned.
    return next <= input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
  }
  // Unlike remaining(), this includes the current character, which the drive letter tests need.
  std::u32string_view from_pointer() const {
    auto here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? std::u32string_view(input_).substr(here) : std::u32string_view();
  }
  bool special() const { return url_.is_special(); }
  bool special_backslash(char32_t c) const { return c == '\\' && special(); }

  bool step(State& state, char32_t c) {
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(c));
          state = State::Scheme;
        } else if (!override_) {
          // Text that does not start with a letter has no scheme. The step back lets NoScheme see
          // the same character.
          state = State::NoScheme;
          --pointer_;
        } else {
          return false;
        }
        return true;

      case State::Scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme = encode_utf8(buffer_);
          buffer_.clear();
          // "file" is also special, so it must be tested before the branches for special schemes.
          if (url_.scheme == "file") {
            state = State::File;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            state = State::PathOrAuthority;
            // Skips the slash just seen, so PathOrAuthority looks at the character after it.
            ++pointer_;
          } else {
            url_.has_opaque_path = true;
            url_.opaque_path.clear();
            state = State::OpaquePath;
          }
        } else if (!override_) {
          buffer_.clear();
          state = State::NoScheme;
          // What looked like a scheme was not one, as in "a/b", so reading starts again: the
          // loop's increment brings the cursor to 0.
          pointer_ = -1;
        } else {
          return false;
        }
        return true;

      case State::NoScheme:
        // A base with an opaque path has nothing to resolve against, so it accepts only a
        // fragment: "#x" works, "x" fails.
        if (!base_ || (base_->has_opaque_path && c != '#')) return false;
        if (base_->has_opaque_path && c == '#') {
          url_.scheme = base_->scheme;
          url_.has_opaque_path = true;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          // Each move to Query or Fragment first sets the optional to "", because those states
          // dereference it. A bare "?" or "#" therefore leaves a part that is present but empty.
          url_.fragment = "";
          state = State::Fragment;
        } else if (base_->scheme != "file") {
          state = State::Relative;
          --pointer_;
        } else {
          state = State::File;
          --pointer_;
        }
        return true;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::Relative;
          --pointer_;
        }
        return true;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer_;
        }
        return true;

      case State::Relative:
        // Must come before the backslash test, which depends on the scheme now stored in url_.
        url_.scheme = base_->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (special_backslash(c)) {
          state = State::RelativeSlash;
        } else {
          // At the end of input these copies are the whole result: an empty reference gives the
          // base without its fragment.
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // A new path drops the base's query and last segment: "x" against "/a/b?q" gives
            // "/a/x".
            url_.query.reset();
            shorten_path(url_);
            state = State::Path;
            --pointer_;
          }
        }
        return true;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A path from the root, such as "/x", keeps only the base's authority. The base's path
          // and query are not copied.
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host = base_->host;
          url_.port = base_->port;
          state = State::Path;
          --pointer_;
        }
        return true;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        return true;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer_;
        }
        return true;

      case State::Authority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back in escaped
          // form. For "a@b@h" the buffer becomes "%40b" and the username "a%40b".
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t cp : buffer_) {
            // Only the first colon separates name and password. The flag outlasts this "@", so
            // text before a later "@" is added to the password.
            if (cp == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password : url_.username, cp, EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          buffer_.push_back(c);
        }
        return true;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, so in "[::1]:80" only the last one
        // starts the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          auto host = parse_host(buffer_, !special());
          if (!host) return false;
          url_.host = std::move(*host);
          buffer_.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          --pointer_;
          // A special URL needs a host. For other schemes the empty buffer goes to parse_host,
          // which returns an empty host.
          if (special() && buffer_.empty()) return false;
          auto host = parse_host(buffer_, !special());
          if (!host) return false;
          url_.host = std::move(*host);
          buffer_.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        return true;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps the number small, at most 655359 before the test,
              // so a long run of digits cannot overflow.
              if (port > 65535) return false;
            }
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state = State::PathStart;
          --pointer_;
        } else {
          return false;
        }
        return true;

      case State::File:
        url_.scheme = "file";
        url_.host = Host{Host::Kind::Empty, ""};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            // "C:/x" replaces the base path entirely, while "x" replaces only its last segment.
            if (!starts_with_windows_drive_letter(from_pointer()))
              shorten_path(url_);
            else
              url_.path.clear();
            state = State::Path;
            --pointer_;
          }
        } else {
          state = State::Path;
          --pointer_;
        }
        return true;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0]))
              url_.path.push_back(base_->path[0]);
          }
          state = State::Path;
          --pointer_;
        }
        return true;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (!override_ && is_windows_drive_letter(buffer_)) {
            // "file://C:/x" reads as a drive letter, not a host: the path
            // starts with it.
            for (char32_t b : buffer_) append_percent_encoded(path_buffer_, b, EncodeSet::Path);
            buffer_.clear();
            state = State::Path;
          } else if (buffer_.empty()) {
            url_.host = Host{Host::Kind::Empty, ""};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return false;
            // parse_host has already lower-cased the name, so "LOCALHOST" matches too and becomes
            // the empty host.
            if (host->text == "localhost") host = Host{Host::Kind::Empty, ""};
            url_.host = std::move(*host);
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_.push_back(c);
        }
        return true;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!override_ && c == '?') {
          url_.query = "";
          state = State::Query;
        } else if (!override_ && c == '#') {
          url_.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer_;
        } else if (override_ && !url_.host) {
          // An empty text given to set_pathname for a URL with no host leaves one empty segment,
          // which is written as "/".
          url_.path.emplace_back();
        }
        return true;

      case State::Path:
        // When entered through set_pathname, "?" and "#" do not end the path but are appended to
        // the segment as ordinary characters.
        if (c == kEof || c == '/' || special_backslash(c) || (!override_ && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || special_backslash(c);
          if (is_double_dot_segment(path_buffer_)) {
            shorten_path(url_);
            // A final ".." still names a directory, so an empty segment keeps the slash: "/a/b/.."
            // becomes "/a/".
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot_segment(path_buffer_) && !slash) {
            // In the same way "/a/." becomes "/a/". A "." followed by a slash adds nothing.
            url_.path.emplace_back();
          } else if (!is_single_dot_segment(path_buffer_)) {
            // Only the first segment of a file path can be a drive letter. "C|" is stored as "C:",
            // the form shorten_path recognises.
            if (url_.scheme == "file" && url_.path.empty() && path_buffer_.size() == 2 &&
                is_ascii_alpha(static_cast<unsigned char>(path_buffer_[0])) &&
                (path_buffer_[1] == ':' || path_buffer_[1] == '|'))
              path_buffer_[1] = ':';
            url_.path.push_back(std::move(path_buffer_));
          }
          // The buffer may just have been moved from, which leaves its content unspecified, so it
          // must be cleared before the next segment.
          path_buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(path_buffer_, c, EncodeSet::Path);
        }
        return true;

      case State::OpaquePath:
        if (c == '?') {
          url_.query = "";
          state = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // Only the space directly before "?" or "#" is escaped; with two spaces there, the first
          // stays as it is.
          char32_t next = remaining().empty() ? kEof : remaining()[0];
          url_.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_percent_encoded(url_.opaque_path, c, EncodeSet::C0Control);
        }
        return true;

      case State::Query:
        if ((!override_ && c == '#') || c == kEof) {
          if (c == '#') {
            url_.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(*url_.query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        return true;

      case State::Fragment:
        if (c != kEof) append_percent_encoded(*url_.fragment, c, EncodeSet::Fragment);
        return true;
    }
    return false;
  }

  // Owned here, so the views from remaining() and from_pointer() stay valid as long as the parser
  // lives.
  std::u32string input_;
  Url& url_;
  const Url* base_;
  // Set when the run starts in the middle of a URL. It also stops several states from moving on to
  // parts the caller is not changing.
  std::optional<State> override_;
  // Signed because a state may leave it at -1 for the loop's increment to bring back to 0.
  std::ptrdiff_t pointer_ = 0;
  // Raw code points of the scheme, credentials, host or port being read. The states share it, so
  // each clears it before handing over.
  std::u32string buffer_;
  // The current path segment, already percent-encoded.
  std::string path_buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

std::u32string preprocess(std::string_view input, bool trim) {
  std::u32string text = decode_utf8_lossy(input);
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (trim) {
    while (begin < end && is_c0_control_or_space(text[begin])) ++begin;
    while (end > begin && is_c0_control_or_space(text[end - 1])) --end;
  }
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (!is_tab_or_newline(text[i])) out.push_back(text[i]);
  return out;
}

// An opaque path is returned as stored, with no slash added. An empty segment list gives "", and
// one empty segment gives "/".
std::string serialize_path(const Url& url) {
  if (url.has_opaque_path) return url.opaque_path;
  std::string out;
  for (const auto& segment : url.path) {
    out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

std::optional<Url> parse(std::string_view input, const Url* base) {
  Url url;
  // The Url is local, so a failed parse discards the partly filled object. The base is only read
  // during the run.
  Parser parser(preprocess(input, true), url, base, std::nullopt);
  if (!parser.run()) return std::nullopt;
  return url;
}

std::optional<Url> parse(std::string_view input, std::string_view base) {
  // The base is parsed on its own, so it must be an absolute URL even when the input would not
  // need a base.
  auto base_url = parse(base);
  if (!base_url) return std::nullopt;
  return parse(input, &*base_url);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  // An empty host still counts as a host here and writes "//".
  if (host) {
    out += "//";
    if (includes_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "web+x:/.//p" from reading back as a URL with host "p".
    out += "/.";
  }
  out += serialize_path(*this);
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL carries another URL as its path. Only http and https are followed, so the
    // recursion goes one level deep.
    auto inner = parse(serialize_path(*this));
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + host->text;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  if (!host) return "";
  if (!port) return host->text;
  return host->text + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host ? host->text : ""; }

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

std::string Url::pathname() const { return serialize_path(*this); }

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

// Does nothing for an opaque path, which has no segments to replace. The old segments go first
// because the parser appends to path.
void Url::set_pathname(std::string_view text) {
  if (has_opaque_path) return;
  path.clear();
  Parser parser(preprocess(text, false), *this, nullptr, State::PathStart);
  // The path states never fail when started this way, so the result is not needed.
  parser.run();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query) query.emplace();
  // The separator depends on content, not presence: "a=1" with name "b" and value "x y" becomes
  // "a=1&b=x+y", while an empty query gets no leading "&".
  if (!query->empty()) *query += '&';
  *query += form_urlencoded_encode(name);
  *query += '=';
  *query += form_urlencoded_encode(value);
}

FormPairs Url::query_pairs() const { return query ? form_urlencoded_parse(*query) : FormPairs(); }

}  // namespace rilo::url
