#pragma once
#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace rilo {

// A growable run of bytes with the interface of std::vector<std::uint8_t>,
// save two things:
//   - new bytes of resize(n) or Bytes(n) are left unset instead of zeroed: a
//     buffer sized for bytes that are about to be written over (a request
//     body, a read, a decryption) costs no extra pass over its memory; bytes
//     given a value (Bytes(n, 0), resize(n, v), push_back, insert) are set;
//   - growing, copying and moving go in bulk (realloc, memcpy), never a byte
//     at a time, so a buffer may simply grow to fit what arrives.
class Bytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::uint8_t&;
  using const_reference = const std::uint8_t&;
  using pointer = std::uint8_t*;
  using const_pointer = const std::uint8_t*;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Bytes() noexcept = default;
  explicit Bytes(size_type n) { resize(n); }
  Bytes(size_type n, std::uint8_t value) { resize(n, value); }
  Bytes(std::initializer_list<std::uint8_t> list) { append(list.begin(), list.size()); }
  template <std::input_iterator It>
  Bytes(It first, It last) {
    insert(end(), first, last);
  }
  Bytes(const Bytes& other) { append(other.data_, other.size_); }
  Bytes(Bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Bytes& operator=(const Bytes& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    Bytes(std::move(other)).swap(*this);
    return *this;
  }
  Bytes& operator=(std::initializer_list<std::uint8_t> list) {
    assign(list.begin(), list.end());
    return *this;
  }
  ~Bytes() { std::free(data_); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr size_type max_size() noexcept { return static_cast<size_type>(PTRDIFF_MAX); }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  std::uint8_t& operator[](size_type i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](size_type i) const noexcept { return data_[i]; }
  std::uint8_t& at(size_type i) { return i < size_ ? data_[i] : out_of_range(); }
  const std::uint8_t& at(size_type i) const { return i < size_ ? data_[i] : out_of_range(); }
  std::uint8_t& front() noexcept { return data_[0]; }
  const std::uint8_t& front() const noexcept { return data_[0]; }
  std::uint8_t& back() noexcept { return data_[size_ - 1]; }
  const std::uint8_t& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_type n) {
    if (n > capacity_) reallocate(n);
  }
  // New bytes are left unset.
  void resize(size_type n) {
    if (n > capacity_) reallocate(grown(n));
    size_ = n;
  }
  void resize(size_type n, std::uint8_t value) {
    const size_type old = size_;
    resize(n);
    if (n > old) std::memset(data_ + old, value, n - old);
  }
  void clear() noexcept { size_ = 0; }
  void shrink_to_fit() {
    if (size_ == 0) {
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
    } else if (size_ < capacity_) {
      reallocate(size_);
    }
  }

  void push_back(std::uint8_t value) {
    if (size_ == capacity_) reallocate(grown(size_ + 1));
    data_[size_++] = value;
  }
  std::uint8_t& emplace_back(std::uint8_t value) {
    push_back(value);
    return back();
  }
  void pop_back() noexcept { --size_; }

  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    insert(end(), first, last);
  }
  void assign(size_type n, std::uint8_t value) {
    clear();
    resize(n, value);
  }

  iterator insert(const_iterator pos, std::uint8_t value) { return insert(pos, size_type{1}, value); }
  iterator insert(const_iterator pos, size_type n, std::uint8_t value) {
    const size_type at = open_gap(pos, n);
    if (n) std::memset(data_ + at, value, n);
    return data_ + at;
  }
  iterator insert(const_iterator pos, std::initializer_list<std::uint8_t> list) {
    return insert(pos, list.begin(), list.end());
  }
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    if constexpr (std::contiguous_iterator<It> && sizeof(std::iter_value_t<It>) == 1 &&
                  std::is_trivially_copyable_v<std::iter_value_t<It>>) {
      const auto n = static_cast<size_type>(last - first);
      if (n == 0) return data_ + (pos - data_);
      const std::uint8_t* from = reinterpret_cast<const std::uint8_t*>(std::to_address(first));
      // std::less orders pointers into unrelated objects too, where the
      // built-in comparisons are unspecified.
      const std::less<const std::uint8_t*> before;
      if (!before(from, data_) && before(from, data_ + capacity_)) {
        // A piece of this buffer, which the gap may move or free.
        Bytes copy(from, from + n);
        return insert(pos, copy.begin(), copy.end());
      }
      const size_type at = open_gap(pos, n);
      std::memcpy(data_ + at, from, n);
      return data_ + at;
    } else if constexpr (std::forward_iterator<It>) {
      const auto n = static_cast<size_type>(std::distance(first, last));
      const size_type at = open_gap(pos, n);
      std::copy(first, last, data_ + at);
      return data_ + at;
    } else {
      const size_type at = static_cast<size_type>(pos - data_);
      Bytes tail(data_ + at, data_ + size_);
      size_ = at;
      for (; first != last; ++first) push_back(static_cast<std::uint8_t>(*first));
      append(tail.data_, tail.size_);
      return data_ + at;
    }
  }

  iterator erase(const_iterator first, const_iterator last) noexcept {
    const auto at = static_cast<size_type>(first - data_);
    const auto n = static_cast<size_type>(last - first);
    if (n) std::memmove(data_ + at, data_ + at + n, size_ - at - n);
    size_ -= n;
    return data_ + at;
  }
  iterator erase(const_iterator pos) noexcept { return erase(pos, pos + 1); }

  void swap(Bytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  friend void swap(Bytes& a, Bytes& b) noexcept { a.swap(b); }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) noexcept {
    const size_type common = std::min(a.size_, b.size_);
    const int c = common ? std::memcmp(a.data_, b.data_, common) : 0;
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size_ <=> b.size_;
  }

 private:
  [[noreturn]] static std::uint8_t& out_of_range() { throw std::out_of_range("Bytes::at"); }

  // The capacity for at least n bytes when growing: at least double, so
  // that adding a byte at a time stays linear.
  size_type grown(size_type n) const {
    if (n > max_size()) throw std::length_error("Bytes: too large");
    return std::max(n, std::min(capacity_ * 2, max_size()));
  }
  void reallocate(size_type capacity) {
    if (capacity > max_size()) throw std::length_error("Bytes: too large");
    void* moved = std::realloc(data_, capacity ? capacity : 1);
    if (!moved) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(moved);
    capacity_ = capacity;
  }
  void append(const std::uint8_t* from, size_type n) {
    if (n == 0) return;
    const size_type at = open_gap(end(), n);
    std::memcpy(data_ + at, from, n);
  }
  // Makes room for n bytes at pos (their content unset); returns where.
  size_type open_gap(const_iterator pos, size_type n) {
    const auto at = static_cast<size_type>(pos - data_);
    if (n == 0) return at;
    if (n > max_size() - size_) throw std::length_error("Bytes: too large");
    if (size_ + n > capacity_) reallocate(grown(size_ + n));
    if (at < size_) std::memmove(data_ + at + n, data_ + at, size_ - at);
    size_ += n;
    return at;
  }

  std::uint8_t* data_ = nullptr;
  size_type size_ = 0;
  size_type capacity_ = 0;
};

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Lower-case hexadecimal of the bytes.
std::string hex_encode(ByteView bytes);

// Overwrites bytes with zeros in a way the compiler keeps, for secrets and
// text that must not stay behind.
inline void secure_wipe(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memset(bytes.data(), 0, bytes.size());
  // The zeros are never read again: this tells the compiler they may be.
  asm volatile("" : : "r"(bytes.data()) : "memory");
}

}  // namespace rilo
