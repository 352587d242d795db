// url-inspect: reads JSON lines {"input": text, "base": text or null} and
// writes, for each, the parsed URL's components {href, origin, protocol,
// username, password, host, hostname, port, pathname, search, hash} or
// {"failure": true}. A line that is not such an object is answered with
// {"error": text}.

#include <cstdio>
#include <iostream>
#include <string>

#include "common/json.hpp"
#include "url/url.hpp"

namespace {

rilo::Json inspect(const rilo::Json& request) {
  using rilo::Json;
  if (!request.is_object()) return Json{{"error", "each line must be a JSON object"}};
  for (auto it = request.begin(); it != request.end(); ++it)
    if (it.key() != "input" && it.key() != "base") return Json{{"error", "unknown key `" + it.key() + "`"}};
  if (!request.contains("input") || !request["input"].is_string()) return Json{{"error", "`input` must be a string"}};
  const Json base = request.contains("base") ? request["base"] : Json(nullptr);
  if (!base.is_null() && !base.is_string()) return Json{{"error", "`base` must be a string or null"}};

  const auto& input = request["input"].get_ref<const std::string&>();
  auto url = base.is_null() ? rilo::url::parse(input) : rilo::url::parse(input, base.get_ref<const std::string&>());
  if (!url) return Json{{"failure", true}};
  return Json{{"href", url->href()},         {"origin", url->origin()},   {"protocol", url->protocol()},
              {"username", url->username},   {"password", url->password}, {"host", url->host_port()},
              {"hostname", url->hostname()}, {"port", url->port_text()},  {"pathname", url->pathname()},
              {"search", url->search()},     {"hash", url->hash()}};
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = rilo::parse_json(line);
    rilo::Json answer = request ? inspect(*request) : rilo::Json{{"error", "invalid JSON: " + request.error()}};
    std::cout << rilo::to_json_text(answer) << '\n' << std::flush;
  }
  return 0;
}
