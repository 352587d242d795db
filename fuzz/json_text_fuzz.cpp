// libFuzzer target for the JSON reader and writer every call, answer and
// stored record goes through, read side by side with nlohmann::json.
//
// The reader: a text is accepted exactly when nlohmann::json accepts it,
// except that ours also refuses a key given twice in one object and nesting
// deeper than the limit; an accepted text gives the same value, number
// types included. The writer: any value, including strings that are not
// valid UTF-8, is written exactly as nlohmann::json writes it with invalid
// bytes replaced, and what it writes reads back to the same value.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace {

using rilo::Json;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::size_t kDepth = 8;

// Equal values of equal types, all the way down (operator== takes 1 and
// 1u for the same number).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(*x, *y)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) return a.dump() == b.dump();
  return a == b;
}

std::string reference_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void check_writer(const Json& value) {
  const std::string text = rilo::to_json_text(value);
  require(text == reference_text(value));
  auto again = rilo::parse_json(text, 1024);
  require(again.has_value());
  require(reference_text(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);

  // Any bytes as a string, in an object and an array beside other values.
  Json built = Json::object();
  built[std::string(text.substr(0, size / 2))] = std::string(text.substr(size / 2));
  built["list"] = Json::array({std::string(text), -1, 2u, 0.5, nullptr, true});
  check_writer(built);

  auto ours = rilo::parse_json(text, kDepth);
  Json reference = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (reference.is_discarded()) {
    require(!ours.has_value());
    return 0;
  }
  if (!ours.has_value()) {
    const std::string& error = ours.error();
    require(error.starts_with("duplicate key `") || error == "JSON nesting is too deep");
    return 0;
  }
  require(same(*ours, reference));
  check_writer(*ours);
  return 0;
}
