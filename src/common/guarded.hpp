#pragma once
// A mutex bundled with the value it guards. If code holding the lock exits by
// an exception, the mutex is poisoned: later lockers are told so and can
// answer with a fixed message instead of working on half-changed state.
//
//   Guarded<Registry> registry;
//   auto locked = registry.lock();
//   if (!locked) return fail("The registry lock is broken.");
//   (*locked)->insert(...);

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include "common/result.hpp"

namespace rilo {

struct Poisoned {};

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the guarded value as broken, as a failing holder would.
    void poison() { owner_->poisoned_ = true; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Expected<Lock, Poisoned> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(Poisoned{});
    return Lock(*this, std::move(lock));
  }

  Expected<Lock, Poisoned> try_lock(bool* busy = nullptr) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (busy) *busy = !lock.owns_lock();
    if (!lock.owns_lock() || poisoned_) return std::unexpected(Poisoned{});
    return Lock(*this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  T value_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace rilo
