// Growable buffers for large numeric results (matrix values, sparse arrays, packed calls).
//
// A read does not know in advance how many variants it will keep, and its result is
// handed to NumPy without a copy, so its buffers must grow cheaply and end exactly
// sized. Buffers of 4 MiB or more are mapped directly (2 MiB aligned, so a reader that
// is about to fill one completely can ask for transparent huge pages); they grow and
// shrink by remapping, which moves page tables, not bytes, so neither growth nor the
// final trim copies data or doubles the peak memory. Smaller buffers live on the heap.
// Elements are left uninitialised when a buffer grows: every reader writes each cell
// it returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace tamsu {

// Thrown when a large buffer cannot be had: a std::bad_alloc that knows the size asked
// for, so that the error reaching the user can say how large the request was.
class LargeAllocationFailure : public std::bad_alloc {
 public:
  explicit LargeAllocationFailure(std::size_t bytes) noexcept : bytes_(bytes) {}
  std::size_t bytes() const noexcept { return bytes_; }
  const char* what() const noexcept override { return "large buffer allocation failed"; }

 private:
  std::size_t bytes_;
};

// Raw storage behind LargeVector. `bytes` is always the size given when the storage
// was obtained (or last resized); resizing keeps the first min(old, new) bytes.
// The last released mapping of up to 128 MiB is kept for reuse by an equal request
// (the next block of a stream). Each throws LargeAllocationFailure when memory runs out.
void* allocate_large_buffer(std::size_t bytes);
void* resize_large_buffer(void* pointer, std::size_t old_bytes, std::size_t new_bytes);
void release_large_buffer(void* pointer, std::size_t bytes) noexcept;
// Gives the whole pages among the first `prefix_bytes` of a buffer back to the system;
// their contents become unspecified (zero pages on the next touch).
void discard_large_buffer_prefix(void* pointer, std::size_t bytes, std::size_t prefix_bytes) noexcept;
// Asks for huge pages over a buffer that is about to be filled completely (advice only).
void advise_huge_pages(void* pointer, std::size_t bytes) noexcept;

template <class T>
class LargeVector {
  static_assert(std::is_trivially_copyable_v<T>, "LargeVector holds plain values");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;

  LargeVector() noexcept = default;
  // `count` uninitialised elements.
  explicit LargeVector(std::size_t count) { resize(count); }
  LargeVector(std::size_t count, const T& value) {
    resize(count);
    std::fill(begin(), end(), value);
  }
  LargeVector(std::initializer_list<T> values) { append(std::span<const T>(values.begin(), values.size())); }
  LargeVector(const LargeVector& other) { append(std::span<const T>(other.begin(), other.size())); }
  LargeVector(LargeVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  LargeVector& operator=(const LargeVector& other) {
    if (this != &other) {
      clear();
      append(std::span<const T>(other.begin(), other.size()));
    }
    return *this;
  }
  LargeVector& operator=(LargeVector&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~LargeVector() { release(); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  // Room for exactly `count` elements (never less than the current size).
  void reserve(std::size_t count) {
    if (count > capacity_) set_capacity(count);
  }
  // Grows without initialising the new elements, or shortens (keeping the capacity).
  void resize(std::size_t count) {
    if (count > capacity_) set_capacity(count);
    size_ = count;
  }
  void push_back(const T& value) {
    if (size_ == capacity_) grow_for(size_ + 1);
    data_[size_++] = value;
  }
  void append(std::span<const T> values) {
    if (values.empty()) return;
    // A first append (a list of values) is sized exactly.
    if (capacity_ == 0) reserve(values.size());
    std::memcpy(extend(values.size()), values.data(), values.size() * sizeof(T));
  }
  // Adds `count` uninitialised elements and returns the first of them.
  T* extend(std::size_t count) {
    if (count > max_size() - size_) throw std::bad_array_new_length();
    if (size_ + count > capacity_) grow_for(size_ + count);
    T* first = data_ + size_;
    size_ += count;
    return first;
  }
  void clear() noexcept { size_ = 0; }
  // Gives back the capacity beyond the size (no copy for mapped buffers).
  void shrink_to_fit() {
    if (capacity_ > size_) set_capacity(size_);
  }

  // Releases the memory behind the first `count` elements, which the caller has
  // consumed; their values become unspecified. Keeps the size and the capacity.
  void discard_front(std::size_t count) noexcept {
    if (data_ != nullptr) {
      discard_large_buffer_prefix(data_, capacity_ * sizeof(T), std::min(count, size_) * sizeof(T));
    }
  }

  friend bool operator==(const LargeVector& a, const LargeVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr std::size_t max_size() { return static_cast<std::size_t>(-1) / sizeof(T); }

  // Geometric growth: remapping makes it cheap, and the final trim returns the slack.
  void grow_for(std::size_t needed) {
    std::size_t target = capacity_ < 16 ? 16 : capacity_ + capacity_ / 2;
    if (target < needed || target > max_size()) target = needed;
    set_capacity(target);
  }
  void set_capacity(std::size_t count) {
    if (count > max_size()) throw std::bad_array_new_length();
    if (count == 0) {
      release();
      return;
    }
    void* moved = data_ == nullptr
                      ? allocate_large_buffer(count * sizeof(T))
                      : resize_large_buffer(data_, capacity_ * sizeof(T), count * sizeof(T));
    data_ = static_cast<T*>(moved);
    capacity_ = count;
    size_ = std::min(size_, count);
  }
  void release() noexcept {
    if (data_ != nullptr) release_large_buffer(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tamsu
