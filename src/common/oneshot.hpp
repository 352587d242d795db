#pragma once
// A one-slot channel for one answer from the main thread to a waiting task.
// The receiver learns whether a value arrived, the sender was dropped without
// sending, or (with a bound) time ran out; a late value is discarded.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace rilo {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    ~Sender() { close(); }
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->value) state_->value = std::move(value);
      }
      close();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Waits without bound; nullopt when the sender went away without sending.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
      return std::move(state_->value);
    }
    // Waits at most timeout; nullopt on time-out or a dropped sender.
    std::optional<T> receive_for(std::chrono::milliseconds timeout) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; });
      return std::move(state_->value);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace rilo
