#include "common/json.hpp"

#include <set>
#include <vector>

namespace rilo {

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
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

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace rilo
