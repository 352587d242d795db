#pragma once
// The saved account choice: which of the two saved sign-ins (the workforce
// session, provider "workforce", or the native Microsoft sign-in, provider
// "microsoft") the web client uses when it starts.
//
// The choice item holds {"provider", "accountKey"} as compact JSON under the
// account "rilo-selected-account-v1". The commands "workforce_account_state"
// and "workforce_account_choose" read and write it under
// "account-session.lock" and then "oidc-session.lock", so that they see the
// workforce vault and the native sign-in at rest.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace rilo::account_choice {

inline constexpr std::string_view kUnreadable = "Saved account choice is unreadable. Sign out and try again.";

struct StoredAccountChoice {
  std::string provider;
  std::string account_key;
};

// The provider to use: a saved one as it is (whatever is available now);
// without one, the only available provider, or none when both or neither
// are. A saved provider other than "workforce" or "microsoft" is unreadable.
Result<std::optional<std::string>> resolve(const std::optional<std::string>& saved, bool workforce_available,
                                           bool microsoft_available);

// Exactly two string members, "provider" and "accountKey", the key being 64
// lower-case hexadecimal digits; anything else is unreadable.
Result<StoredAccountChoice> parse_stored_choice(std::string_view secret);
std::string stored_choice_text(const StoredAccountChoice& choice);

// 64 characters from 0-9 and a-f.
bool valid_account_key(std::string_view key);

// {"selected", "available", "accountKey"}, all three always present.
Json account_choice_state(const std::optional<std::string>& selected, bool workforce_available,
                          bool microsoft_available, const std::optional<std::string>& account_key);

}  // namespace rilo::account_choice
