// libFuzzer target for the request the browser sends to the loopback
// sign-in listener.
//
// Input: one mode byte, then the data.
//   even mode: the data is the request head as it arrived;
//   odd mode:  the data is a list of query pairs ("name=value" lines, raw
//              bytes), sent form-encoded as the callback's query.
//
// Checks, besides memory and undefined-behaviour errors and escaping
// exceptions: a request is a valid callback only when it is a GET of path
// "/" whose query holds exactly one "state", equal to the expected one, and
// exactly one non-empty "code", and then the code is handed back exactly as
// the browser sent it (after form decoding); any other GET of "/" is an
// invalid callback, and anything else is no callback at all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native_sign_in/loopback_callback.hpp"
#include "url/form_urlencoded.hpp"

namespace {

using namespace rilo;
using native_sign_in::CallbackVerdict;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::string_view kState = "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWo";

void check_head(std::string_view head) {
  auto check = native_sign_in::check_callback_request(head, kState);
  std::string_view line = head.substr(0, head.find('\n'));
  if (check.verdict != CallbackVerdict::NotCallback) require(line.starts_with("GET /") || line.starts_with("GET "));
  if (check.verdict == CallbackVerdict::Valid)
    require(!check.code.empty());
  else
    require(check.code.empty());
}

// Well-formed UTF-8 as the form decoder returns it.
std::string decoded(std::string_view text) {
  auto pairs = url::form_urlencoded_parse(url::form_urlencoded_serialize({{std::string(text), ""}}));
  return pairs.empty() ? std::string() : pairs[0].first;
}

void check_query(std::string_view data) {
  url::FormPairs pairs;
  while (!data.empty()) {
    auto cut = data.find('\n');
    std::string_view line = data.substr(0, cut);
    data.remove_prefix(cut == std::string_view::npos ? data.size() : cut + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(std::string(line), "");
    else
      pairs.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }

  std::size_t states = 0, matching_states = 0, codes = 0;
  std::string code;
  for (const auto& [name, value] : pairs) {
    std::string key = decoded(name);
    if (key == "state") {
      ++states;
      matching_states += decoded(value) == kState;
    }
    if (key == "code") {
      ++codes;
      code = decoded(value);
    }
  }
  const bool valid = states == 1 && matching_states == 1 && codes == 1 && !code.empty();

  std::string head = "GET /?" + url::form_urlencoded_serialize(pairs) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:50123\r\nAccept: text/html\r\n\r\n";
  auto check = native_sign_in::check_callback_request(head, kState);
  require(check.verdict == (valid ? CallbackVerdict::Valid : CallbackVerdict::Invalid));
  if (valid) require(check.code == code);

  // Another path is never a callback, whatever the query.
  std::string elsewhere = "GET /favicon.ico?" + url::form_urlencoded_serialize(pairs) + " HTTP/1.1\r\n\r\n";
  require(native_sign_in::check_callback_request(elsewhere, kState).verdict == CallbackVerdict::NotCallback);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (bytes[0] & 1)
    check_query(data);
  else
    check_head(data);
  return 0;
}
