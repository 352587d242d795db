#pragma once
// A host's windows by label, safe to read from any thread. A label names
// one window at a time.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rilo::platform {

template <class W>
class WindowMap {
 public:
  std::shared_ptr<W> find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  // False, and nothing added, when the label is taken.
  bool add(std::string label, std::shared_ptr<W> window) {
    std::lock_guard lock(mutex_);
    return windows_.emplace(std::move(label), std::move(window)).second;
  }

  // The window with the label, made by make() and added when there is none.
  template <class Make>
  std::shared_ptr<W> find_or_add(const std::string& label, Make make) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) it = windows_.emplace(label, make()).first;
    return it->second;
  }

  // Removes the label's window (only when it is `only`, if given); true when
  // no window is left.
  bool remove(std::string_view label, const W* only = nullptr) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it != windows_.end() && (!only || it->second.get() == only)) windows_.erase(it);
    return windows_.empty();
  }

  std::vector<std::string> labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : windows_) out.push_back(entry.first);
    return out;
  }

  // The first window, in label order, for which match(window) holds.
  template <class Match>
  std::shared_ptr<W> find_if(Match match) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : windows_)
      if (match(*entry.second)) return entry.second;
    return nullptr;
  }

  // The windows for which keep(window) holds, in label order.
  template <class Keep>
  std::vector<std::shared_ptr<W>> select(Keep keep) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<W>> out;
    for (const auto& entry : windows_)
      if (keep(*entry.second)) out.push_back(entry.second);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<W>, std::less<>> windows_;
};

}  // namespace rilo::platform
