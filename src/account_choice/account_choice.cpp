/*
 * Decides which saved sign-in provider applies and converts the stored choice between its JSON
 * text and StoredAccountChoice. Nothing here touches storage or locks: callers read the item, pass
 * the values in and write the result back. A damaged choice is reported as an error, never treated
 * as if nothing were saved.
 */
#include "account_choice/account_choice.hpp"

namespace rilo::account_choice {

Result<std::optional<std::string>> resolve(const std::optional<std::string>& saved, bool workforce_available,
                                           bool microsoft_available) {
  if (saved) {
    if (*saved == "workforce" || *saved == "microsoft") return saved;
    return fail(std::string(kUnreadable));
  }
  // With no saved choice, only an unambiguous case is decided: workforce alone gives "workforce",
  // while both or neither gives nullopt.
  if (workforce_available && !microsoft_available) return std::optional<std::string>("workforce");
  if (microsoft_available && !workforce_available) return std::optional<std::string>("microsoft");
  return std::optional<std::string>();
}

bool valid_account_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<StoredAccountChoice> parse_stored_choice(std::string_view secret) {
  auto json = parse_json(secret);
  // Requiring exactly two members means an extra one makes the item unreadable, even when provider
  // and accountKey are fine.
  if (!json || !json->is_object() || json->size() != 2) return fail(std::string(kUnreadable));
  auto provider = json->find("provider");
  auto key = json->find("accountKey");
  if (provider == json->end() || key == json->end() || !provider->is_string() || !key->is_string())
    return fail(std::string(kUnreadable));
  StoredAccountChoice choice{provider->get<std::string>(), key->get<std::string>()};
  if (!valid_account_key(choice.account_key)) return fail(std::string(kUnreadable));
  return choice;
}

// Checks nothing itself. The caller must pass a valid key, or parse_stored_choice refuses the text
// later.
std::string stored_choice_text(const StoredAccountChoice& choice) {
  Json out = Json::object();
  out["provider"] = choice.provider;
  out["accountKey"] = choice.account_key;
  return to_json_text(out);
}

Json account_choice_state(const std::optional<std::string>& selected, bool workforce_available,
                          bool microsoft_available, const std::optional<std::string>& account_key) {
  Json available = Json::array();
  if (workforce_available) available.push_back("workforce");
  if (microsoft_available) available.push_back("microsoft");
  Json out = Json::object();
  // Absent values are written as null so that the members stay present.
  out["selected"] = selected ? Json(*selected) : Json(nullptr);
  out["available"] = std::move(available);
  out["accountKey"] = account_key ? Json(*account_key) : Json(nullptr);
  return out;
}

}  // namespace rilo::account_choice
