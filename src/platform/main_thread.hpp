#pragma once
// A step of a command that must run on the application's main thread (a
// dialog, a window reading, the browser hand-off), taken from a task-pool
// worker that waits for its value.
//
// Two waits: without bound, for steps a person answers (a save panel, a link
// confirmation); or bounded, for steps nobody answers, after which the step
// is abandoned: if the main thread has not started it yet it never runs, so
// nothing happens after the command has answered that it could not be done.
// Called on the main thread itself, the step runs at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/oneshot.hpp"
#include "common/result.hpp"
#include "platform/app.hpp"

namespace rilo::platform {

enum class MainThreadFailure {
  NotRun,    // the main thread takes no more work (the application is ending)
  NoAnswer,  // the step was dropped unanswered, or the bounded wait ran out
};

template <class T>
using MainThreadResult = Expected<T, MainThreadFailure>;

namespace detail {

template <class F>
auto call_on_main_thread(App& app, std::optional<std::chrono::milliseconds> bound, F step)
    -> MainThreadResult<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  if (app.is_main_thread()) return step();
  auto [sender, receiver] = OneShot<T>::make();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  bool posted = app.run_on_main_thread([step = std::move(step), abandoned, sender = std::move(sender)]() mutable {
    if (abandoned->load()) return;
    sender.send(step());
  });
  if (!posted) return std::unexpected(MainThreadFailure::NotRun);
  std::optional<T> value = bound ? receiver.receive_for(*bound) : receiver.receive();
  if (!value) {
    abandoned->store(true);
    return std::unexpected(MainThreadFailure::NoAnswer);
  }
  return std::move(*value);
}

}  // namespace detail

// Runs step() on the main thread and waits for its value for as long as it
// takes.
template <class F>
auto call_on_main_thread(App& app, F step) -> MainThreadResult<std::invoke_result_t<F&>> {
  return detail::call_on_main_thread(app, std::nullopt, std::move(step));
}

// Runs step() on the main thread and waits at most `bound` for its value;
// a step not started by then never runs.
template <class F>
auto call_on_main_thread_for(App& app, std::chrono::milliseconds bound, F step)
    -> MainThreadResult<std::invoke_result_t<F&>> {
  return detail::call_on_main_thread(app, bound, std::move(step));
}

}  // namespace rilo::platform
