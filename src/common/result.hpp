#pragma once
// Errors are values. Result<T> carries either the value or the exact
// user-facing sentence that explains why there is none. TRY(expr) unwraps a
// result (of any error type) or returns its error from the enclosing
// function; it works for Result<void> too.
//
//   Result<int> parse_port(std::string_view);
//   Result<void> connect() { int port = TRY(parse_port(text)); ... }
//
// Every result type is a must-use Expected: dropping one unexamined is a
// compile-time warning (an error in CI builds). Where dropping is right, say
// so with `(void)`.

#include <expected>
#include <string>
#include <utility>

namespace rilo {

// std::expected, marked must-use. Converts to and from std::expected.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}

  // Compares as the std::expected values do (both results, or both errors).
  template <class T2, class E2>
  friend constexpr bool operator==(const Expected& a, const Expected<T2, E2>& b) {
    return static_cast<const Base&>(a) == static_cast<const std::expected<T2, E2>&>(b);
  }
};

template <class T>
using Result = Expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace rilo

// Statement expression (GCC and Clang): evaluates to the value, or returns
// the error wrapped as std::unexpected from the calling function.
#define TRY(...)                                                                                    \
  ({                                                                                                \
    auto&& rilo_try_result_ = (__VA_ARGS__);                                                        \
    if (!rilo_try_result_.has_value()) return std::unexpected(std::move(rilo_try_result_).error()); \
    std::move(rilo_try_result_).value();                                                            \
  })
