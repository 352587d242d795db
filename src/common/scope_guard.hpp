#pragma once
// Runs a clean-up step when the scope ends, on every path out of it, unless
// dismissed first (the path that keeps what the step would undo).
//
//   auto undo = ScopeGuard([&] { drop_reservation(...); });
//   ...
//   undo.dismiss();  // the reservation is kept

#include <utility>

namespace rilo {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F step) : step_(std::move(step)) {}
  ~ScopeGuard() {
    if (armed_) step_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void dismiss() { armed_ = false; }

 private:
  F step_;
  bool armed_ = true;
};

}  // namespace rilo
