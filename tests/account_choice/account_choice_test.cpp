/*
 * Checks how a saved choice and the two available sign-ins are reduced to one selected provider,
 * how that choice is written to and read from its stored JSON text, and how the resulting state is
 * reported as JSON. Parsing judges only the shape of the text and resolve judges the provider
 * name, so a stored choice has to pass both. The tests are plain calls on values and share nothing
 * but the constant key.
 */
#include "account_choice/account_choice.hpp"

#include <gtest/gtest.h>

namespace rilo::account_choice {
namespace {

// Exactly 64 lowercase hex letters; the unreadable list below shows that 63 of them, or 64
// capitals, are refused.
const std::string kKey(64, 'a');

TEST(AccountChoice, Resolve) {
  struct Case {
    std::optional<std::string> saved;
    bool workforce;
    bool microsoft;
    std::optional<std::string> selected;
  } cases[] = {
      {std::nullopt, false, false, std::nullopt}, {std::nullopt, true, false, "workforce"},
      {std::nullopt, false, true, "microsoft"},   {std::nullopt, true, true, std::nullopt},
      {"workforce", false, false, "workforce"},  // a saved choice stands even when its sign-in is gone
      {"microsoft", true, false, "microsoft"},
  };
  for (const auto& c : cases) {
    auto selected = resolve(c.saved, c.workforce, c.microsoft);
    // The outer result says whether the saved text was readable, the inner optional whether
    // anything is selected: with nothing saved and both sign-ins present it holds nullopt, not an
    // error.
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(*selected, c.selected) << c.saved.value_or("-") << c.workforce << c.microsoft;
  }
  // The match is exact, and an empty saved text is an error rather than "nothing saved".
  for (const char* bad : {"Workforce", "", "google"})
    EXPECT_EQ(resolve(std::string(bad), true, true).error(), kUnreadable) << bad;
}

TEST(AccountChoice, StoredChoiceForm) {
  StoredAccountChoice choice{"workforce", kKey};
  EXPECT_EQ(stored_choice_text(choice), R"({"provider":"workforce","accountKey":")" + kKey + R"("})");
  auto back = parse_stored_choice(stored_choice_text(choice));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->provider, "workforce");
  EXPECT_EQ(back->account_key, kKey);
  // Member order is not part of the form; the provider is judged by resolve.
  EXPECT_TRUE(parse_stored_choice(R"({"accountKey":")" + kKey + R"(","provider":"other"})").has_value());

  // A repeated member is refused too, so neither of its two values can win silently.
  const std::string unreadable[] = {
      R"({"provider":"workforce","accountKey":")" + kKey + R"(","extra":1})",
      R"({"provider":"workforce","accountKey":")" + std::string(64, 'A') + R"("})",
      R"({"provider":"workforce","accountKey":")" + std::string(63, 'a') + R"("})",
      R"({"provider":"workforce"})",
      R"({"provider":7,"accountKey":")" + kKey + R"("})",
      R"({"provider":"workforce","accountKey":")" + kKey + R"(","provider":"microsoft"})",
      R"(["workforce"])",
      "workforce",
      "",
  };
  for (const auto& text : unreadable) EXPECT_EQ(parse_stored_choice(text).error(), kUnreadable) << text;
}

TEST(AccountChoice, StateJson) {
  EXPECT_EQ(to_json_text(account_choice_state(std::nullopt, true, true, std::nullopt)),
            R"({"selected":null,"available":["workforce","microsoft"],"accountKey":null})");
  EXPECT_EQ(to_json_text(account_choice_state("microsoft", false, true, kKey)),
            R"({"selected":"microsoft","available":["microsoft"],"accountKey":")" + kKey + R"("})");
  EXPECT_EQ(to_json_text(account_choice_state(std::nullopt, false, false, std::nullopt)),
            R"({"selected":null,"available":[],"accountKey":null})");
}

}  // namespace
}  // namespace rilo::account_choice
