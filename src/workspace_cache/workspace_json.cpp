#include "workspace_cache/workspace_json.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace rilo::workspace_cache {
namespace {

// A validating single-pass reader for RFC 8259 JSON that keeps nothing but
// the nesting and the two top-level values it is asked about. Workspaces are
// up to 15 MiB and are checked on every save, so the hot paths (string
// bodies, whitespace) avoid per-byte work where they can.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(reinterpret_cast<const std::uint8_t*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

  // True when the text is one JSON document; otherwise error() and offset().
  bool read();

  std::string_view error() const { return error_; }
  std::size_t offset() const { return static_cast<std::size_t>(error_at_ - begin_); }

  bool root_is_object() const { return root_is_object_; }
  bool schema_version_is_one() const { return schema_version_one_; }
  bool tenant_id_is_string() const { return tenant_id_string_; }

 private:
  enum class Field { Other, SchemaVersion, TenantId };

  bool fail_at(const std::uint8_t* at, std::string_view description) {
    error_at_ = at;
    error_ = description;
    return false;
  }
  // The text ended inside the innermost open container (or before a value).
  bool fail_eof() {
    if (stack_.empty()) return fail_at(end_, "EOF while parsing a value");
    return fail_at(end_, stack_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
  }

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value();
  bool string(bool top_level_key);
  bool number();
  bool literal(const char* word, std::size_t length);
  bool utf8_sequence();
  bool escape(std::uint32_t* code_unit_out);
  // After a key at the top level: which of the two values it names.
  void note_key(const std::uint8_t* start, const std::uint8_t* stop, bool has_escape);
  void note_value(bool integer_one, bool is_string) {
    if (stack_.size() != 1 || stack_.front() != '{') return;
    // The last occurrence of a key counts, as in the web client's JSON.parse.
    if (field_ == Field::SchemaVersion) schema_version_one_ = integer_one;
    if (field_ == Field::TenantId) tenant_id_string_ = is_string;
  }

  const std::uint8_t* const begin_;
  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  const std::uint8_t* error_at_ = nullptr;
  std::string_view error_;
  std::vector<char> stack_;
  Field field_ = Field::Other;
  bool root_is_object_ = false;
  bool schema_version_one_ = false;
  bool tenant_id_string_ = false;
};

bool Reader::read() {
  skip_whitespace();
  if (p_ == end_) return fail_eof();
  root_is_object_ = *p_ == '{';

  // One loop over the document: parse a value, then whatever may follow it
  // in the innermost container.
  bool want_value = true;
  for (;;) {
    if (want_value) {
      if (p_ == end_) return fail_eof();
      const std::uint8_t c = *p_;
      if (c == '{' || c == '[') {
        note_value(false, false);
        stack_.push_back(static_cast<char>(c));
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_eof();
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          want_value = false;
          continue;
        }
        if (c == '[') continue;  // want_value stays true
        // First member of an object.
        if (*p_ != '"') return fail_at(p_, "key must be a string");
        if (!string(stack_.size() == 1)) return false;
        skip_whitespace();
        if (p_ == end_) return fail_eof();
        if (*p_ != ':') return fail_at(p_, "expected `:`");
        ++p_;
        skip_whitespace();
        continue;
      }
      if (!value()) return false;
      want_value = false;
      continue;
    }

    skip_whitespace();
    if (stack_.empty()) {
      if (p_ != end_) return fail_at(p_, "trailing characters");
      return true;
    }
    if (p_ == end_) return fail_eof();
    const char container = stack_.back();
    const std::uint8_t c = *p_;
    if (c == ',') {
      ++p_;
      skip_whitespace();
      if (container == '{') {
        if (p_ == end_) return fail_eof();
        if (*p_ != '"') return fail_at(p_, "key must be a string");
        if (!string(stack_.size() == 1)) return false;
        skip_whitespace();
        if (p_ == end_) return fail_eof();
        if (*p_ != ':') return fail_at(p_, "expected `:`");
        ++p_;
        skip_whitespace();
      }
      want_value = true;
      continue;
    }
    if (c == (container == '{' ? '}' : ']')) {
      ++p_;
      stack_.pop_back();
      continue;
    }
    return fail_at(p_, container == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
  }
}

// A string, number or literal at p_ (containers are handled by read()).
bool Reader::value() {
  switch (*p_) {
    case '"':
      note_value(false, true);
      return string(false);
    case 't':
      note_value(false, false);
      return literal("true", 4);
    case 'f':
      note_value(false, false);
      return literal("false", 5);
    case 'n':
      note_value(false, false);
      return literal("null", 4);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const std::uint8_t* start = p_;
      if (!number()) return false;
      // The integer 1 is exactly the text "1"; 1.0, 1e0 and -1 are not.
      note_value(p_ - start == 1 && *start == '1', false);
      return true;
    }
    default:
      return fail_at(p_, "expected value");
  }
}

bool Reader::literal(const char* word, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i, ++p_) {
    if (p_ == end_) return fail_eof();
    if (*p_ != static_cast<std::uint8_t>(word[i])) return fail_at(p_, "invalid literal");
  }
  return true;
}

bool Reader::number() {
  auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  auto need_digits = [&]() -> bool {
    if (p_ == end_) return fail_eof();
    if (!digit()) return fail_at(p_, "invalid number");
    while (digit()) ++p_;
    return true;
  };
  if (*p_ == '-') ++p_;
  if (p_ == end_) return fail_eof();
  if (*p_ == '0') {
    ++p_;
  } else if (!need_digits()) {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!need_digits()) return false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!need_digits()) return false;
  }
  return true;
}

// At a backslash inside a string. For \u escapes, *code_unit_out receives
// the 16-bit unit (surrogate pairing is checked by the caller).
bool Reader::escape(std::uint32_t* code_unit_out) {
  const std::uint8_t* start = p_;
  ++p_;
  if (p_ == end_) return fail_at(end_, "EOF while parsing a string");
  switch (*p_) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      *code_unit_out = 0x10000;  // not a \u escape
      ++p_;
      return true;
    case 'u': {
      ++p_;
      std::uint32_t unit = 0;
      for (int i = 0; i < 4; ++i, ++p_) {
        if (p_ == end_) return fail_at(end_, "EOF while parsing a string");
        int v = hex_digit_value(*p_);
        if (v < 0) return fail_at(p_, "invalid escape");
        unit = unit * 16 + static_cast<std::uint32_t>(v);
      }
      *code_unit_out = unit;
      return true;
    }
    default:
      return fail_at(start, "invalid escape");
  }
}

// One multi-byte UTF-8 sequence at p_: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool Reader::utf8_sequence() {
  Utf8Step step =
      decode_utf8_step(std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)));
  if (!step.valid) return fail_at(p_, "invalid UTF-8");
  p_ += step.length;
  return true;
}

// At the opening quote. Leaves p_ after the closing quote.
bool Reader::string(bool top_level_key) {
  ++p_;
  const std::uint8_t* const content = p_;
  bool has_escape = false;
  for (;;) {
#if defined(__SSE2__)
    // Skip 16 plain bytes at a time: anything but '"', '\\', control
    // characters and non-ASCII bytes (signed compare: those are < 0x20).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                     _mm_cmplt_epi8(chunk, space));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p_ += 16;
    }
#endif
    if (p_ == end_) return fail_at(end_, "EOF while parsing a string");
    const std::uint8_t c = *p_;
    if (c == '"') {
      if (top_level_key) note_key(content, p_, has_escape);
      ++p_;
      return true;
    }
    if (c == '\\') {
      has_escape = true;
      const std::uint8_t* at = p_;
      std::uint32_t unit = 0;
      if (!escape(&unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(at, "invalid unicode code point");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
          if (p_ == end_ || (p_[0] == '\\' && end_ - p_ < 2)) return fail_at(end_, "EOF while parsing a string");
          return fail_at(at, "invalid unicode code point");
        }
        std::uint32_t second = 0;
        if (!escape(&second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return fail_at(at, "invalid unicode code point");
      }
      continue;
    }
    if (c < 0x20) return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      if (!utf8_sequence()) return false;
      continue;
    }
    ++p_;
  }
}

void Reader::note_key(const std::uint8_t* start, const std::uint8_t* stop, bool has_escape) {
  std::string decoded;
  std::string_view key(reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start));
  if (has_escape) {
    // Escapes were checked already; only ASCII results can spell the two
    // names, so anything else decodes to a byte that matches neither.
    for (std::size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c != '\\') {
        decoded.push_back(c);
        continue;
      }
      char e = key[++i];
      switch (e) {
        case 'u': {
          std::uint32_t unit = 0;
          for (int k = 0; k < 4; ++k) unit = unit * 16 + static_cast<std::uint32_t>(hex_digit_value(key[++i]));
          decoded.push_back(unit < 0x80 ? static_cast<char>(unit) : '\x01');
          break;
        }
        case 'b':
          decoded.push_back('\b');
          break;
        case 'f':
          decoded.push_back('\f');
          break;
        case 'n':
          decoded.push_back('\n');
          break;
        case 'r':
          decoded.push_back('\r');
          break;
        case 't':
          decoded.push_back('\t');
          break;
        default:
          decoded.push_back(e);
      }
    }
    key = decoded;
  }
  field_ = key == "schemaVersion" ? Field::SchemaVersion : key == "tenantId" ? Field::TenantId : Field::Other;
}

std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + offset - p)));) {
    ++line;
    line_start = static_cast<std::size_t>(p - text.data()) + 1;
    ++p;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

}  // namespace

Result<WorkspaceShape> inspect_workspace_json(std::string_view text) {
  Reader reader(text);
  if (!reader.read()) return fail(std::string(reader.error()) + position_text(text, reader.offset()));
  const bool supported = reader.root_is_object() && reader.schema_version_is_one() && reader.tenant_id_is_string();
  return supported ? WorkspaceShape::Supported : WorkspaceShape::Unsupported;
}

}  // namespace rilo::workspace_cache
