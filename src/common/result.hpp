#pragma once
// Errors are values. Result<T> carries either the value or the exact
// user-facing sentence that explains why there is none. TRY(expr) unwraps a
// std::expected or returns its error from the enclosing function.
//
//   Result<int> parse_port(std::string_view);
//   Result<void> connect() { int port = TRY(parse_port(text)); ... }

#include <expected>
#include <string>
#include <utility>

namespace rilo {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace rilo

// Statement expression (GCC and Clang): evaluates to the value, or returns
// the error wrapped as std::unexpected from the calling function.
#define TRY(...)                                                   \
  ({                                                               \
    auto&& rilo_try_result_ = (__VA_ARGS__);                       \
    if (!rilo_try_result_.has_value())                             \
      return std::unexpected(std::move(rilo_try_result_).error()); \
    std::move(rilo_try_result_).value();                           \
  })

// Like TRY for Result<void>-style expressions whose value is not used.
#define TRY_VOID(...)                                              \
  do {                                                             \
    auto&& rilo_try_result_ = (__VA_ARGS__);                       \
    if (!rilo_try_result_.has_value())                             \
      return std::unexpected(std::move(rilo_try_result_).error()); \
  } while (0)
