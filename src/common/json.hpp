#pragma once
// JSON values keep the order in which keys were inserted, so that records
// serialise with their keys in the declared order.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace rilo {

// Binary values (only ever a string's finished JSON text, see
// JsonStringWriter) are held in Bytes, which grows without filling.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, std::allocator, nlohmann::adl_serializer, Bytes>;

// Parses one JSON text. Refuses a key given twice in one object and nesting
// deeper than max_depth; the error names the problem and where it is.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = 256);

// The quick reader behind parse_json alone: false where it gives the text
// to the thorough one (invalid text, a key given twice, deep nesting, a
// byte order mark), out then unspecified. For tests of the quick path.
bool parse_json_quickly(std::string_view text, Json& out, std::size_t max_depth = 256);

// Compact serialisation; invalid UTF-8 in strings is replaced, never thrown.
std::string to_json_text(const Json& value);

// The same text followed by after, handed to sink in order in pieces of a
// few hundred KiB (the last one possibly shorter): a large value is
// written out while the rest of it is still being made.
void write_json_text(const Json& value, std::string_view after, const std::function<void(std::string_view)>& sink);

// Writes one string value's JSON text from its UTF-8 text given in pieces,
// a character possibly split between two pieces: for a large text that
// arrives a piece at a time (being read and decrypted, say), so that it is
// escaped while the rest is still on its way. The value it makes holds the
// finished JSON text; to_json_text and write_json_text copy it as it
// stands, and read back it is the plain string. One owner at a time.
class JsonStringWriter {
 public:
  // expected_size: the text's size, if known, to allocate once.
  explicit JsonStringWriter(std::size_t expected_size = 0);
  ~JsonStringWriter();
  JsonStringWriter(const JsonStringWriter&) = delete;
  JsonStringWriter& operator=(const JsonStringWriter&) = delete;

  // False, now and for every later piece, once the text so far is not the
  // start of valid UTF-8.
  bool append(std::string_view piece);
  // The string value; nullopt when the whole text is not valid UTF-8.
  std::optional<Json> finish();
  // Wipes what was written (a text that turned out not to be authentic).
  void discard();

 private:
  bool write(std::string_view text);

  Bytes written_;
  char carried_[4] = {};
  std::size_t carried_size_ = 0;
  bool valid_ = true;
};

}  // namespace rilo
