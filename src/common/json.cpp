#include "common/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#include <tmmintrin.h>
#define RILO_JSON_BLOCKS 1
#endif

#include "common/bytes.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace rilo {
namespace {

#if defined(__SSE2__)
// Bit i set when byte i of chunk is '"', '\\', a control character or not
// ASCII: the bytes a JSON string body cannot copy as they are.
[[gnu::always_inline]] inline unsigned special_bytes(__m128i chunk) {
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));  // signed: bytes from 0x80 up too
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Copies the bytes from p up to the first that is '"', '\\', a control
// character or not ASCII (or up to end) to w, and moves p and w past them.
// At such a byte, quick(p, w) may write what it stands for and move both
// past it (true), and copying goes on; otherwise (false) it stops there.
// String bodies of many megabytes (a workspace, base64 of a file) pass
// through here: while there is room for them before w_end, whole blocks of
// 16 bytes are stored (the bytes after the run are overwritten later), so
// that the short runs between escapes cost no call.
template <class Quick>
[[gnu::always_inline]] inline void copy_plain(const char*& p, const char* end, char*& w, const char* w_end,
                                              Quick quick) {
#if defined(__SSE2__)
  while (end - p >= 16 && w_end - w >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), chunk);
    const unsigned mask = special_bytes(chunk);
    if (!mask) {
      p += 16;
      w += 16;
      continue;
    }
    const int run = __builtin_ctz(mask);
    p += run;
    w += run;
    if (!quick(p, w)) return;
  }
#endif
  for (;;) {
    const char* run = p;
    for (; run < end; ++run) {
      const auto c = static_cast<unsigned char>(*run);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    std::memcpy(w, p, static_cast<std::size_t>(run - p));
    w += run - p;
    p = run;
    if (p == end || !quick(p, w)) return;
  }
}

// Which backslashes of a block (bit i for byte i, none of them escaped by
// the bytes before the block) start an escape: in a run of backslashes, the
// first and every second one after it. Adding a run's first bit to the run
// carries past its end, which tells runs that begin on even bytes from
// those that begin on odd ones; no branch per backslash. A carry out of
// the top bit belongs to no byte of the block and is lost harmlessly.
template <typename Mask>
constexpr Mask escape_starts(Mask backslashes) {
  constexpr Mask kEven = static_cast<Mask>(0x5555555555555555u), kOdd = static_cast<Mask>(0xAAAAAAAAAAAAAAAAu);
  const Mask firsts = backslashes & ~(backslashes << 1);
  const Mask even_runs = backslashes & ~(backslashes + (firsts & kEven));
  return (even_runs & kEven) | (backslashes & ~even_runs & kOdd);
}

#if defined(RILO_JSON_BLOCKS)
// Whole blocks of 16 bytes are escaped and unescaped with byte shuffles
// (SSSE3, present on every x86-64 processor of the last fifteen years, but
// not in the baseline the program is built for): a text that holds JSON has
// a quote every few bytes, and a branch per quote costs more than the rest.
bool have_shuffles() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return yes;
}

using Shuffle = std::array<std::int8_t, 16>;

// For each mask of 8 bytes to escape: where each output byte comes from,
// -1 for the backslash put before an escaped byte (and for the unused
// tail).
constexpr std::array<Shuffle, 256> kExpand = [] {
  std::array<Shuffle, 256> table{};
  for (int mask = 0; mask < 256; ++mask) {
    int out = 0;
    for (int i = 0; i < 8; ++i) {
      if (mask >> i & 1) table[mask][out++] = -1;
      table[mask][out++] = static_cast<std::int8_t>(i);
    }
    while (out < 16) table[mask][out++] = -1;
  }
  return table;
}();

// For each mask of 8 bytes to drop: where each kept byte comes from.
constexpr std::array<Shuffle, 256> kCompact = [] {
  std::array<Shuffle, 256> table{};
  for (int mask = 0; mask < 256; ++mask) {
    int out = 0;
    for (int i = 0; i < 8; ++i)
      if (!(mask >> i & 1)) table[mask][out++] = static_cast<std::int8_t>(i);
    while (out < 16) table[mask][out++] = -1;
  }
  return table;
}();

// How many bits each byte has (the processors with SSSE3 but no POPCNT
// instruction would otherwise take a library call).
constexpr std::array<std::uint8_t, 256> kBits = [] {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>((i & 1) + table[i / 2]);
  return table;
}();

[[gnu::target("ssse3")]] inline __m128i load_shuffle(const Shuffle& shuffle) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.data()));
}

// The control characters of a block (bytes below 0x20), one bit each.
inline unsigned controls(__m128i chunk) {
  const __m128i highest = _mm_set1_epi8(0x1F);
  // Unsigned: max(c, 0x1F) == 0x1F only for control characters.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(chunk, highest), highest)));
}

// Escapes the blocks from p that hold no control character (the text is
// valid UTF-8, so bytes above ASCII are copied as they are): a backslash
// goes before each '"' and '\\'. True when it stopped at a block that holds
// a control character (p then at it, the bytes before it written); false
// when fewer than 16 bytes are left or there is no more room for a whole
// block's output before w_end.
[[gnu::target("ssse3")]] bool escape_blocks(const char*& p, const char* end, char*& w, const char* w_end) {
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16 && w_end - w >= 32) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto escaped = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, backslash))));
    const auto others = controls(chunk);
    if (others) {
      // The bytes before the first control character.
      for (const char* stop = p + __builtin_ctz(others); p < stop; ++p) {
        *w = '\\';
        w += *p == '"' || *p == '\\';
        *w++ = *p;
      }
      return true;
    }
    if (!escaped) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), chunk);
    } else {
      for (unsigned half = 0; half < 2; ++half) {
        const unsigned mask = escaped >> (8 * half) & 0xFF;
        const __m128i shuffle = load_shuffle(kExpand[mask]);
        const __m128i source = half ? _mm_srli_si128(chunk, 8) : chunk;
        const __m128i out = _mm_or_si128(_mm_shuffle_epi8(source, shuffle),
                                         _mm_and_si128(_mm_cmplt_epi8(shuffle, _mm_setzero_si128()), backslash));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), out);
        w += 8 + kBits[mask];
      }
      p += 16;
      continue;
    }
    p += 16;
    w += 16;
  }
  return false;
}

// Processors that drop bytes from a 64-byte register in one step (AVX-512
// VBMI2, with the byte compares of AVX-512 BW) and deposit bits (BMI2).
bool have_byte_compress() {
  static const bool yes =
      (__builtin_cpu_init(),
       __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2"));
  return yes;
}

// Escapes the 64-byte blocks from p that hold no control character (the
// text is valid UTF-8, so bytes above ASCII are copied as they are): a
// backslash goes before each '"' and '\\'. Each half block is spread to
// two bytes a byte, a backslash before each, and the backslashes that are
// not wanted are dropped. Stops, with p at a block's start, at a block that
// holds a control character, when fewer than 64 bytes are left, or when
// there is no room for 128 more bytes before w_end.
[[gnu::target("avx512f,avx512bw,avx512vbmi2,bmi2")]] void escape_wide(const char*& p, const char* end, char*& w,
                                                                      const char* w_end) {
  while (end - p >= 64 && w_end - w >= 128) {
    const __m512i chunk = _mm512_loadu_si512(p);
    if (_mm512_cmplt_epu8_mask(chunk, _mm512_set1_epi8(0x20)) != 0) return;
    const std::uint64_t escaped =
        _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('\\'));
    if (!escaped) {
      _mm512_storeu_si512(w, chunk);
    } else {
      for (int half = 0; half < 2; ++half) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
        const auto marks = static_cast<std::uint32_t>(escaped >> (32 * half));
        const __m512i pairs =
            _mm512_or_si512(_mm512_slli_epi16(_mm512_cvtepu8_epi16(bytes), 8), _mm512_set1_epi16('\\'));
        // Odd bytes: the text's own, all kept; even ones: a backslash, kept
        // before the bytes marked.
        const std::uint64_t keep = _pdep_u64(marks, 0x5555555555555555ull) | 0xAAAAAAAAAAAAAAAAull;
        _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(keep, pairs));
        w += 32 + __builtin_popcount(marks);
      }
      p += 64;
      continue;
    }
    p += 64;
    w += 64;
  }
}

// Decodes the 64-byte blocks of a string body from p, known to be valid
// UTF-8, that hold no closing quote, no control character and no escape
// but \" \\ and \/ (those of a text that holds JSON): each escape's
// backslash is dropped. An escape is never cut between blocks. Stops, with
// p at a block's start, at a block that holds anything else, when fewer
// than 65 bytes are left, or when there is no room for 64 more bytes
// before w_end.
[[gnu::target("avx512f,avx512bw,avx512vbmi2")]] void unescape_wide(const char*& p, const char* end, char*& w,
                                                                   const char* w_end) {
  while (end - p >= 65 && w_end - w >= 64) {
    const __m512i chunk = _mm512_loadu_si512(p);
    const std::uint64_t backslashes = _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('\\'));
    const std::uint64_t quotes = _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('"'));
    if (_mm512_cmplt_epu8_mask(chunk, _mm512_set1_epi8(0x20)) != 0) return;
    const std::uint64_t starts = escape_starts(backslashes);
    // An escape whose letter is in the next block waits for that block.
    const std::uint64_t escaped = starts << 1;
    if (quotes & ~escaped) return;  // the string ends in this block
    const std::uint64_t slashes = _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('/'));
    if (escaped & ~backslashes & ~quotes & ~slashes) return;  // \n, \u and the like
    _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(~starts, chunk));
    w += 64 - __builtin_popcountll(starts);
    p += starts >> 63 ? 63 : 64;
  }
}

// One bit per byte of a 16-bit mask, as 0xFF bytes.
[[gnu::target("ssse3")]] inline __m128i bytes_of_mask(unsigned mask) {
  const __m128i spread = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(mask)),
                                          _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bits), bits);
}

// Decodes the blocks of a string body from p that hold no closing quote, no
// control character and only one-letter escapes, and no byte above ASCII
// unless the body is known to be valid UTF-8 (utf8_checked); an escape is
// never cut between blocks. True when it stopped at a block that holds
// anything else (p at its start); false when fewer than 17 bytes are left
// or there is no room for 16 more bytes before w_end.
template <bool utf8_checked>
[[gnu::target("ssse3")]] bool unescape_blocks(const char*& p, const char* end, char*& w, const char* w_end) {
  while (end - p >= 17 && w_end - w >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto backslashes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
    const auto quotes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'))));
    if (utf8_checked ? controls(chunk) != 0 : _mm_movemask_epi8(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20))) != 0)
      return true;
    if (!backslashes) {
      if (quotes) return true;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), chunk);
      p += 16;
      w += 16;
      continue;
    }
    const std::uint32_t starts = escape_starts(backslashes);
    // An escape whose letter is in the next block waits for that block:
    // its backslash is left out here and read again there.
    const std::size_t length = starts >> 15 ? 15 : 16;
    const std::uint32_t escaped = (starts << 1) & 0xFFFF;
    if (quotes & ~escaped) return true;  // the string ends in this block
    const std::uint32_t letters = escaped & ~backslashes & ~quotes;
    if (letters) {
      // Only \/ \b \f \n \r \t here; \u and anything else go the long way.
      const __m128i at = bytes_of_mask(letters);
      __m128i named = _mm_setzero_si128();
      for (auto [letter, value] : {std::pair{'b', '\b'}, std::pair{'f', '\f'}, std::pair{'n', '\n'},
                                   std::pair{'r', '\r'}, std::pair{'t', '\t'}}) {
        const __m128i is = _mm_and_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(letter)), at);
        named = _mm_or_si128(named, is);
        chunk = _mm_or_si128(_mm_andnot_si128(is, chunk), _mm_and_si128(is, _mm_set1_epi8(value)));
      }
      const __m128i slash = _mm_and_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('/')), at);
      if (static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(named, slash))) != letters) return true;
    }
    for (unsigned half = 0; half < 2; ++half) {
      const unsigned drop = starts >> (8 * half) & 0xFF;
      const __m128i source = half ? _mm_srli_si128(chunk, 8) : chunk;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(source, load_shuffle(kCompact[drop])));
      w += 8 - kBits[drop];
    }
    p += length;
  }
  return false;
}
#endif

// The closing quote of the string whose body starts at p, or end.
const char* closing_quote(const char* p, const char* end) {
#if defined(__SSE2__)
  // Which quotes are escaped is worked out a block at a time, without a
  // branch per backslash; four blocks at once while the text lasts, so
  // that the carry from one to the next is worked out once per 64 bytes.
  std::uint64_t carried64 = 0;  // 1 when the first byte is escaped
  const auto mask_of = [](const char* at, char c) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), _mm_set1_epi8(c)))));
  };
  while (end - p >= 64) {
    std::uint64_t quotes = 0, backslashes = 0;
    for (int i = 0; i < 4; ++i) {
      quotes |= mask_of(p + 16 * i, '"') << (16 * i);
      backslashes |= mask_of(p + 16 * i, '\\') << (16 * i);
    }
    const std::uint64_t starts = escape_starts(backslashes & ~carried64);
    if (const std::uint64_t closing = quotes & ~(starts << 1 | carried64)) return p + __builtin_ctzll(closing);
    carried64 = starts >> 63;
    p += 64;
  }
  auto carried = static_cast<std::uint32_t>(carried64);
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto quotes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'))));
    const auto backslashes = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
    const std::uint32_t escaped = escape_starts(backslashes & ~carried) << 1 | carried;
    if (const std::uint32_t closing = quotes & ~escaped) return p + __builtin_ctz(closing);
    carried = escaped >> 16;
    p += 16;
  }
  if (carried) {
    if (p == end) return end;
    ++p;
  }
#endif
  for (;;) {
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p == end || *p == '"') return p;
    if (end - p < 2) return end;
    p += 2;
  }
}

// A reader for the JSON that arrives every day: valid documents, strings of
// any size. It builds the same value the reference parser builds, and gives
// up (false) on anything it does not vouch for: invalid text, a key given
// twice, deep nesting, a byte order mark. The reference parser then reads
// the text again and says what is wrong, so every error text stays its own.
class FastReader {
 public:
  FastReader(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(std::min(max_depth, kDeepest)) {}

  bool read(Json& out) {
    skip_whitespace();
    if (!value(out, 0)) return false;
    skip_whitespace();
    return p_ == end_;
  }

 private:
  // Deeper documents are rare; the reference parser reads them without
  // recursion.
  static constexpr std::size_t kDeepest = 512;

  void skip_whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // depth: how many containers enclose the value.
  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool object(Json& out, std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_whitespace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_whitespace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_whitespace();
      Json member;
      if (!value(member, depth + 1)) return false;
      if (members.size() == members.capacity()) {
        // The object's pairs hold const keys, so the vector would copy
        // every value (however long) into its larger buffer: moved here.
        Json::object_t::Container grown;
        grown.reserve(std::max<std::size_t>(4, 2 * members.size()));
        for (auto& [name, held] : members) grown.emplace_back(name, std::move(held));
        static_cast<Json::object_t::Container&>(members) = std::move(grown);
      }
      if (!members.emplace(std::move(key), std::move(member)).second) return false;
      skip_whitespace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_whitespace();
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_whitespace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(elements.emplace_back(), depth + 1)) return false;
      skip_whitespace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_whitespace();
    }
  }

  // At the opening quote; leaves p_ after the closing one.
  bool string(std::string& out) {
    ++p_;
    // The decoded text is never longer than its JSON form.
    quote_ = closing_quote(p_, end_);
    const auto bound = static_cast<std::size_t>(quote_ - p_);
    // Room for the blocks copy_plain stores past the text, where the string
    // is long enough to be allocated anyway.
    const std::size_t room = bound >= 32 ? bound + 16 : bound;
    bool ok = false;
    out.resize_and_overwrite(room, [&](char* const buffer, std::size_t) {
      char* w = buffer;
#if defined(RILO_JSON_BLOCKS)
      const bool blocks = have_shuffles();
      // A body that is valid UTF-8 as it stands (escapes are ASCII) keeps
      // its characters above ASCII in the blocks; any other goes the long
      // way, which says what is wrong.
      utf8_checked_ = blocks && bound >= 17 && valid_utf8(std::string_view(p_, bound));
      const bool wide = utf8_checked_ && bound >= 128 && have_byte_compress();
#endif
      Step step = Step::More;
      while (step == Step::More) {
#if defined(RILO_JSON_BLOCKS)
        // A long body goes 64 bytes at a time where it can; a block that
        // holds anything else goes 16 bytes at a time for its length.
        const char* blocks_end = end_;
        if (wide) {
          unescape_wide(p_, end_, w, buffer + room);
          blocks_end = end_ - p_ > 64 + 17 ? p_ + 64 + 17 : end_;
        }
        if (blocks && (utf8_checked_ ? unescape_blocks<true>(p_, blocks_end, w, buffer + room)
                                     : unescape_blocks<false>(p_, blocks_end, w, buffer + room))) {
          // A block the shuffles leave: a character at a time.
          for (const char* const stop = p_ + 16; p_ < stop && step == Step::More;) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
              *w++ = *p_++;
            } else {
              step = special(w);
            }
          }
          continue;
        }
#endif
        // The escapes that stand for themselves, as in a text that holds
        // JSON, are the common ones.
        copy_plain(p_, end_, w, buffer + room, [end = end_](const char*& p, char*& w) {
          if (*p != '\\' || end - p < 2) return false;
          const char e = p[1];
          if (e != '"' && e != '\\' && e != '/') return false;
          *w++ = e;
          p += 2;
          return true;
        });
        step = special(w);
      }
      ok = step == Step::Closed;
      utf8_checked_ = false;
      return static_cast<std::size_t>(w - buffer);
    });
    return ok;
  }

  enum class Step { More, Closed, Invalid };

  // At a byte of a string body that copying stopped at (or at the end):
  // the closing quote, an escape, a character above ASCII (written at w),
  // or what makes the string invalid.
  Step special(char*& w) {
    // The string must close at the quote that sized its room: a reader that
    // went on past it would write past the room.
    if (p_ >= quote_) {
      if (p_ != quote_ || p_ == end_) return Step::Invalid;
      ++p_;
      return Step::Closed;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') return Step::Invalid;  // a quote before that one
    if (c == '\\') return escape(w) ? Step::More : Step::Invalid;
    if (c < 0x80) return Step::Invalid;  // a control character
    if (utf8_checked_) {
      // A byte of a body found valid: the blocks before may have stopped
      // inside a character.
      *w++ = *p_++;
      return Step::More;
    }
    Utf8Step step = decode_utf8_step(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (!step.valid) return Step::Invalid;
    std::memcpy(w, p_, step.length);
    w += step.length;
    p_ += step.length;
    return Step::More;
  }

  // At a backslash: writes what the escape stands for at w (never more
  // bytes than the escape takes) and moves w past it.
  bool escape(char*& w) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *w++ = e;
        return true;
      case 'b':
        *w++ = '\b';
        return true;
      case 'f':
        *w++ = '\f';
        return true;
      case 'n':
        *w++ = '\n';
        return true;
      case 'r':
        *w++ = '\r';
        return true;
      case 't':
        *w++ = '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    // Up to 4 bytes for an escape of 6 (or 12 for a pair).
    if (unit < 0x80) {
      *w++ = static_cast<char>(unit);
    } else if (unit < 0x800) {
      *w++ = static_cast<char>(0xC0 | (unit >> 6));
      *w++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (unit >> 12));
      *w++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (unit >> 18));
      *w++ = static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (unit & 0x3F));
    }
    return true;
  }

  bool hex4(std::uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      int v = hex_digit_value(static_cast<unsigned char>(p_[i]));
      if (v < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  bool number(Json& out) {
    const char* start = p_;
    while (p_ < end_ &&
           ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E'))
      ++p_;
    std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (token.empty()) return false;
    // Plain integers, as the reference parser types them: unsigned without
    // a sign, signed with one.
    const bool negative = token[0] == '-';
    std::string_view digits = token.substr(negative ? 1 : 0);
    const bool plain = !digits.empty() && digits.size() <= 18 && (digits[0] != '0' || digits.size() == 1) &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (plain) {
      std::uint64_t n = 0;
      for (char d : digits) n = n * 10 + static_cast<std::uint64_t>(d - '0');
      if (negative)
        out = -static_cast<std::int64_t>(n);
      else
        out = n;
      return true;
    }
    Json parsed = Json::parse(token.begin(), token.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_number()) return false;
    out = std::move(parsed);
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
  // The body of the string being read is valid UTF-8 as it stands.
  bool utf8_checked_ = false;
  // Where the string being read closes (end_ when it does not).
  const char* quote_ = nullptr;
};

Result<Json> parse_json_reference(std::string_view text, std::size_t max_depth) {
  std::vector<std::set<std::string>> keys;
  std::string problem;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    if (!problem.empty()) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        [[fallthrough]];
      case Json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= max_depth) {
          problem = "JSON nesting is too deep";
          throw std::runtime_error(problem);
        }
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          problem = "duplicate key `" + parsed.get<std::string>() + "`";
          throw std::runtime_error(problem);
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::parse_error& e) {
    return fail(e.what());
  } catch (const std::exception&) {
    return fail(problem.empty() ? std::string("invalid JSON") : problem);
  }
}

std::string reference_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The length of s written in a JSON string, quotes left out, when it is
// valid UTF-8: the text is then written into memory allocated once.
std::size_t escaped_size(std::string_view s) {
  std::size_t size = s.size();
  const char* p = s.data();
  const char* const end = p + s.size();
  auto add = [&size](unsigned char c) {
    if (c == '"' || c == '\\') {
      size += 1;
    } else if (c < 0x20) {
      const bool named = c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
      size += named ? 1 : 5;
    }
  };
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i highest_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    // Quotes and backslashes are counted per byte lane, at most 255 blocks
    // at a time, then summed.
    __m128i counts = _mm_setzero_si128();
    for (int blocks = 0; blocks < 255 && end - p >= 16; ++blocks, p += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counts = _mm_sub_epi8(counts, _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
      // Unsigned: max(c, 0x1F) == 0x1F only for control characters.
      auto controls = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(chunk, highest_control), highest_control)));
      for (; controls; controls &= controls - 1) add(static_cast<unsigned char>(p[__builtin_ctz(controls)]));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    size += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
            static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p < end; ++p) add(static_cast<unsigned char>(*p));
  return size;
}

// Writes s, valid UTF-8, at w as the inside of a JSON string the way the
// reference serialiser writes it: '"', '\\' and control characters escaped
// (\b \f \n \r \t by name, the others as \u00xx), everything else as it
// is. [w, limit) has room for what s makes; returns the end of what was
// written.
char* escape_into(std::string_view s, char* w, char* const limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
#if defined(RILO_JSON_BLOCKS)
  const bool blocks = have_shuffles();
  const bool wide = blocks && s.size() >= 64 && have_byte_compress();
#endif
  for (;;) {
    const char* stop = end;
#if defined(RILO_JSON_BLOCKS)
    if (wide) {
      // A long text goes 64 bytes at a time where it can; a block that
      // holds a control character goes the shorter ways for its length.
      escape_wide(p, end, w, limit);
      if (end - p > 64) stop = p + 64;
    }
    if (!blocks || !escape_blocks(p, stop, w, limit))
#endif
    {
      copy_plain(p, stop, w, limit, [](const char*& p, char*& w) {
        if (*p != '"' && *p != '\\') return false;
        w[0] = '\\';
        w[1] = *p++;
        w += 2;
        return true;
      });
      if (p == end) break;
      if (p == stop) continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Part of a character, all of them checked by the caller.
      do *w++ = *p++;
      while (p < end && static_cast<unsigned char>(*p) >= 0x80);
      continue;
    }
    ++p;
    *w++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *w++ = static_cast<char>(c);
        break;
      case '\b':
        *w++ = 'b';
        break;
      case '\f':
        *w++ = 'f';
        break;
      case '\n':
        *w++ = 'n';
        break;
      case '\r':
        *w++ = 'r';
        break;
      case '\t':
        *w++ = 't';
        break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHex[c >> 4];
        *w++ = kHex[c & 15];
    }
  }
  return w;
}

// Appends s as the inside of a JSON string (see escape_into), with room for
// room_after bytes more. False, with out unchanged, when s is not valid
// UTF-8 (unless utf8_checked says it was found valid already). Unless
// exact, out is not measured for s first but given room for the longest
// text s could make (six bytes a byte): for a buffer that is used again and
// again.
bool append_escaped(std::string& out, std::string_view s, std::size_t room_after, bool exact = true,
                    bool utf8_checked = false) {
  // Checked first, a text in any script is then copied a block at a time.
  if (!utf8_checked && !valid_utf8(s)) return false;
  const std::size_t mark = out.size();
  const std::size_t size = exact ? escaped_size(s) : 6 * s.size();
  out.reserve(mark + size + room_after);
  out.resize_and_overwrite(mark + size, [&](char* const buffer, std::size_t) {
    return static_cast<std::size_t>(escape_into(s, buffer + mark, buffer + mark + size) - buffer);
  });
  return true;
}

// Appends s as a JSON string; false, with out as it was, when s is not
// valid UTF-8.
bool append_string(std::string& out, std::string_view s) {
  const std::size_t mark = out.size();
  out.push_back('"');
  // Room for the closing quote, and after a long string for what usually
  // follows it: the end of its line.
  if (!append_escaped(out, s, s.size() > 4096 ? 65 : 1)) {
    out.resize(mark);
    return false;
  }
  out.push_back('"');
  return true;
}

using Sink = std::function<void(std::string_view)>;

// Text handed to a sink goes in pieces of about this size: large enough
// for few calls, small enough to stay in the processor's cache.
constexpr std::size_t kPiece = 256 * 1024;

void flush_full(std::string& out, const Sink* sink) {
  if (sink && out.size() >= kPiece) {
    (*sink)(out);
    out.clear();
  }
}

// A long valid UTF-8 string, written and handed to sink piece by piece;
// false, with nothing written, when s is not valid UTF-8.
bool stream_string(std::string& out, std::string_view s, const Sink& sink) {
  if (!valid_utf8(s)) return false;
  out.push_back('"');
  while (!s.empty()) {
    // Cut between characters, never inside one.
    std::size_t cut = std::min(s.size(), kPiece);
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    append_escaped(out, s.substr(0, cut), 1, false, true);
    s.remove_prefix(cut);
    flush_full(out, &sink);
  }
  out.push_back('"');
  return true;
}

// The subtype of a binary value that holds a string's finished JSON text
// (quotes included), made only by JsonStringWriter. Parsing never makes
// binary values, so no input can pass itself off as one.
constexpr Json::binary_t::subtype_type kWrittenString = 0x6a736f6e;

// A string's finished JSON text appended to out, or with a sink and when
// long, handed to it as it stands, piece by piece.
void append_written(std::string& out, std::string_view text, const Sink* sink) {
  if (sink && text.size() > kPiece) {
    if (!out.empty()) (*sink)(out);
    out.clear();
    for (; text.size() > kPiece; text.remove_prefix(kPiece)) (*sink)(text.substr(0, kPiece));
  }
  out.append(text);
}

// Appends the text of value to out; with a sink, whatever has grown large
// is handed to it on the way (and out cleared).
void append_text(std::string& out, const Json& value, const Sink* sink) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_string(out, key)) out += reference_text(Json(key));
        out.push_back(':');
        append_text(out, member, sink);
        flush_full(out, sink);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, element, sink);
        flush_full(out, sink);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (sink && text.size() > kPiece && stream_string(out, text, *sink)) return;
      if (!append_string(out, text)) out += reference_text(value);
      return;
    }
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: {
      char digits[24];
      auto written = value.is_number_unsigned()
                         ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                         : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      out.append(digits, written.ptr);
      return;
    }
    case Json::value_t::binary: {
      const auto& binary = value.get_binary();
      if (binary.has_subtype() && binary.subtype() == kWrittenString) {
        append_written(out, {reinterpret_cast<const char*>(binary.data()), binary.size()}, sink);
        return;
      }
      out += reference_text(value);
      return;
    }
    default:
      // Floating-point numbers, other binary values: the reference's own form.
      out += reference_text(value);
  }
}

// Where a character that piece ends before its end starts; piece.size()
// when its last character is whole.
std::size_t whole_characters(std::string_view piece) {
  const std::size_t n = piece.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(piece[n - back]);
    if ((c & 0xC0) != 0x80) return utf8_sequence_length(c) > back ? n - back : n;
  }
  return n;
}

}  // namespace

JsonStringWriter::JsonStringWriter(std::size_t expected_size) {
  // Room for the text and a quarter more: a JSON document written as a
  // string escapes each of its quotes (a workspace grows by about 8%), and
  // outgrowing the room near the end would copy and wipe all of it again.
  // Room never written costs no memory.
  written_.reserve(expected_size + expected_size / 4 + 2);
  written_.push_back('"');
}

JsonStringWriter::~JsonStringWriter() = default;

bool JsonStringWriter::append(std::string_view piece) {
  if (!valid_) return false;
  // Escaped a cache-sized piece at a time, into a buffer of six times that.
  for (; piece.size() > kPiece; piece.remove_prefix(kPiece))
    if (!append(piece.substr(0, kPiece))) return false;
  if (carried_size_ > 0) {
    // Complete the character the last piece ended inside.
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(carried_[0]));
    const std::size_t take = std::min(length - carried_size_, piece.size());
    std::memcpy(carried_ + carried_size_, piece.data(), take);
    carried_size_ += take;
    piece.remove_prefix(take);
    if (carried_size_ < length) return true;
    carried_size_ = 0;
    if (!write({carried_, length})) return false;
  }
  const std::size_t whole = whole_characters(piece);
  if (!write(piece.substr(0, whole))) return false;
  carried_size_ = piece.size() - whole;
  std::memcpy(carried_, piece.data() + whole, carried_size_);
  return true;
}

bool JsonStringWriter::write(std::string_view text) {
  if (!valid_utf8(text)) return valid_ = false;
  // A byte makes at most six, so as much of the text is escaped at a time
  // as the room left surely holds (escaping may cut a character: it
  // copies bytes above ASCII as they are). A plain text fits the room
  // reserved at the start.
  constexpr std::size_t kLeast = 4096;
  while (!text.empty()) {
    const std::size_t mark = written_.size();
    if ((written_.capacity() - mark) / 6 < std::min(text.size(), kLeast)) {
      // Grown here rather than by the buffer itself, so that the text
      // escaped so far is wiped from the buffer it leaves.
      Bytes grown;
      grown.reserve(std::max(written_.capacity() + written_.capacity() / 2, mark + 6 * std::min(text.size(), kPiece)));
      grown.resize(mark);
      std::memcpy(grown.data(), written_.data(), mark);
      written_.resize(written_.capacity());
      secure_wipe(written_);
      written_ = std::move(grown);
    }
    const std::size_t take = std::min(text.size(), (written_.capacity() - mark) / 6);
    written_.resize(mark + 6 * take);
    char* const at = reinterpret_cast<char*>(written_.data()) + mark;
    written_.resize(mark + static_cast<std::size_t>(escape_into(text.substr(0, take), at, at + 6 * take) - at));
    text.remove_prefix(take);
  }
  return true;
}

std::optional<Json> JsonStringWriter::finish() {
  if (!valid_ || carried_size_ > 0) return std::nullopt;
  written_.push_back('"');
  return Json::binary(std::move(written_), kWrittenString);
}

void JsonStringWriter::discard() {
  // The whole buffer, its unused room included.
  written_.resize(written_.capacity());
  secure_wipe(written_);
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(carried_), sizeof carried_));
  written_.clear();
  carried_size_ = 0;
  valid_ = false;
}

bool parse_json_quickly(std::string_view text, Json& out, std::size_t max_depth) {
  return FastReader(text, max_depth).read(out);
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
  Json value;
  if (FastReader(text, max_depth).read(value)) return value;
  return parse_json_reference(text, max_depth);
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_text(out, value, nullptr);
  return out;
}

void write_json_text(const Json& value, std::string_view after, const std::function<void(std::string_view)>& sink) {
  std::string out;
  append_text(out, value, &sink);
  out += after;
  sink(out);
}

}  // namespace rilo
