#pragma once
// RILO_VERIFY(condition): a check of the program's own invariants (a command
// name missing from the table, a main-thread-only call made elsewhere, a
// state looked up before it was registered). A failure is a programming
// error, not an outcome: it names the condition and its place on standard
// error and aborts. Outside input never reaches one; it is refused with a
// result instead.

namespace rilo {

[[noreturn]] void verify_failed(const char* condition, const char* file, int line);

}  // namespace rilo

#define RILO_VERIFY(...) \
  ((__VA_ARGS__) ? static_cast<void>(0) : ::rilo::verify_failed(#__VA_ARGS__, __FILE__, __LINE__))
