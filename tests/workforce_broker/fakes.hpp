#pragma once
// Scripted doubles for the broker's logic tests: an API that answers from a
// script and records every request, and an in-memory vault with the real
// compare-and-swap rules and failures that can be injected.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "workforce_broker/api.hpp"
#include "workforce_broker/broker.hpp"
#include "workforce_broker/vault.hpp"

namespace rilo::testing {

using namespace workforce_broker;
using core::BrokerError;

struct ApiCall {
  std::string method;  // "GET" or "POST"
  std::string path;
  Json body;
};

class ScriptedApi final : public Api {
 public:
  struct Step {
    std::string path;
    ApiResult answer;
    // Runs while the call is "in flight", before it answers.
    std::function<void()> during;
  };

  // Answers the next call, which must be on this path.
  ScriptedApi& then(std::string path, ApiResult answer, std::function<void()> during = {}) {
    script_.push_back(Step{std::move(path), std::move(answer), std::move(during)});
    return *this;
  }
  // Answers every call on this path (revocations, provider lists) without
  // using up the script.
  ScriptedApi& always(std::string path, ApiResult answer) {
    standing_.insert_or_assign(std::move(path), std::move(answer));
    return *this;
  }

  ApiResult get(std::string_view path) override { return answer("GET", path, nullptr); }
  ApiResult post(std::string_view path, const Json& body) override { return answer("POST", path, body); }

  const std::vector<ApiCall>& calls() const { return calls_; }
  std::vector<ApiCall> calls_to(const std::string& path) const {
    std::vector<ApiCall> out;
    for (const auto& c : calls_)
      if (c.path == path) out.push_back(c);
    return out;
  }
  // The refresh tokens sent to "signout", in order.
  std::vector<std::string> revoked() const {
    std::vector<std::string> out;
    for (const auto& c : calls_to("signout")) out.push_back(c.body["refreshToken"].get<std::string>());
    return out;
  }
  bool script_done() const { return script_.empty(); }
  void clear_calls() { calls_.clear(); }

 private:
  ApiResult answer(const char* method, std::string_view path, Json body) {
    calls_.push_back(ApiCall{method, std::string(path), std::move(body)});
    if (!script_.empty() && script_.front().path == path) {
      Step step = std::move(script_.front());
      script_.pop_front();
      if (step.during) step.during();
      return step.answer;
    }
    auto standing = standing_.find(std::string(path));
    if (standing != standing_.end()) return standing->second;
    ADD_FAILURE() << "unexpected API call " << method << " " << path;
    return std::unexpected(BrokerError::api("UNSCRIPTED", 599, "unscripted", std::nullopt));
  }

  std::deque<Step> script_;
  std::map<std::string, ApiResult, std::less<>> standing_;
  std::vector<ApiCall> calls_;
};

class MemoryVault final : public Vault {
 public:
  std::optional<std::string> item;
  // Failure texts by operation name ("read", "save", "rotate", "clear"):
  // every call of that operation fails with the text while it is set.
  std::map<std::string, std::string> failing;
  int writes = 0;
  // Runs inside save, after the checks and before the write.
  std::function<void()> on_save;

  Result<std::optional<std::string>> read() override {
    if (auto f = failure("read")) return fail(*f);
    return item;
  }
  Result<void> save(const std::string& secret) override {
    if (!valid_session_secret(secret)) return fail("Invalid account session.");
    if (on_save) on_save();
    if (auto f = failure("save")) return fail(*f);
    item = secret;
    ++writes;
    return {};
  }
  Result<bool> rotate(const std::string& current, const std::string& next) override {
    if (!valid_session_secret(next) || !valid_session_secret(current)) return fail("Invalid account session.");
    if (auto f = failure("rotate")) return fail(*f);
    if (!item) return fail("ACCOUNT_SESSION_CHANGED");
    if (*item == next) return true;
    if (*item != current) return fail("ACCOUNT_SESSION_CHANGED");
    item = next;
    ++writes;
    return true;
  }
  Result<bool> clear_current(const std::string& current, const std::optional<std::string>& second) override {
    if (auto f = failure("clear")) return fail(*f);
    if (!item) return true;
    if (*item == current || (second && *item == *second)) {
      item.reset();
      ++writes;
      return true;
    }
    return false;
  }

 private:
  std::optional<std::string> failure(const std::string& op) const {
    auto it = failing.find(op);
    if (it == failing.end()) return std::nullopt;
    return it->second;
  }
};

// ---- Fixtures ---------------------------------------------------------------

inline std::string b64url(const std::string& text) {
  return base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A three-segment access token whose payload names the session id.
inline std::string access_token(const std::string& jti, const std::string& salt = "") {
  return b64url(R"({"alg":"none"})") + "." + b64url(R"({"jti":")" + jti + R"(","n":")" + salt + R"("})") + "." +
         b64url("sig" + salt);
}

// A distinct valid refresh token per letter.
inline std::string refresh_token(char letter) { return std::string(42, letter) + "A"; }

inline Json grant_json(const std::string& access, const std::string& refresh, std::int64_t expires_at) {
  return Json{{"accessToken", access}, {"refreshToken", refresh}, {"expiresAt", expires_at}};
}

inline ApiResult api_error(std::string code, std::uint16_t status) {
  return std::unexpected(BrokerError::api(std::move(code), status, "from the API", "req-1"));
}

inline Json providers(bool recovery, bool binding) {
  return Json{{"google", true},
              {"email", true},
              {"microsoft", true},
              {"refreshRecovery", recovery},
              {"refreshSessionBinding", binding}};
}

}  // namespace rilo::testing
