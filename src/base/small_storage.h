// Byte strings and lists with inline room for a few elements.
//
// `SmallBytes<N>` keeps up to N bytes inside the object and `SmallVector<T, N>`
// up to N elements; anything longer spills to one heap block. Both stand in
// for std::vector: contiguous, pointer iterators, value comparison, moves
// that leave the source empty. A value of the common size costs no allocation.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace norvane {

// A byte string whose bytes live inline while it holds at most N of them and
// on the heap while it is longer; shrinking to N or fewer brings them back.
template <std::size_t N>
class SmallBytes {
  static_assert(N >= sizeof(std::uint8_t*) + sizeof(std::size_t),
                "the inline room also holds the heap pointer and capacity");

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

  static constexpr std::size_t kInline = N;

  SmallBytes() noexcept {}
  // `n` zero bytes.
  explicit SmallBytes(std::size_t n) : SmallBytes() { resize(n); }
  SmallBytes(std::size_t n, std::uint8_t value) : SmallBytes() { resize(n, value); }
  SmallBytes(std::initializer_list<std::uint8_t> bytes) : SmallBytes() {
    append(bytes.begin(), bytes.end());
  }
  SmallBytes(const Bytes& bytes) : SmallBytes() { append(bytes.begin(), bytes.end()); }
  explicit SmallBytes(std::span<const std::uint8_t> bytes) : SmallBytes() {
    append(bytes.begin(), bytes.end());
  }
  template <std::input_iterator It>
  SmallBytes(It first, It last) : SmallBytes() {
    append(first, last);
  }

  SmallBytes(const SmallBytes& other) : SmallBytes() {
    if (other.spilled()) {
      append(other.begin(), other.end());
    } else {
      copy_inline(other);
    }
  }
  SmallBytes(SmallBytes&& other) noexcept { take(other); }
  SmallBytes& operator=(const SmallBytes& other) {
    if (this != &other) *this = SmallBytes(other);
    return *this;
  }
  SmallBytes& operator=(SmallBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~SmallBytes() { release(); }

  // A copy as a std::vector, for code that takes `const Bytes&`.
  operator Bytes() const { return Bytes(begin(), end()); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return spilled() ? storage_.heap.capacity : N; }
  bool is_inline() const noexcept { return !spilled(); }

  std::uint8_t* data() noexcept { return spilled() ? storage_.heap.ptr : storage_.bytes; }
  const std::uint8_t* data() const noexcept { return spilled() ? storage_.heap.ptr : storage_.bytes; }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data()[i]; }
  std::uint8_t& front() noexcept { return data()[0]; }
  const std::uint8_t& front() const noexcept { return data()[0]; }
  std::uint8_t& back() noexcept { return data()[size_ - 1]; }
  const std::uint8_t& back() const noexcept { return data()[size_ - 1]; }

  // Room only matters once the bytes are on the heap; a short string stays
  // inline whatever is reserved.
  void reserve(std::size_t n) {
    if (spilled() && n > storage_.heap.capacity) reallocate(n);
  }
  void resize(std::size_t n) { resize(n, 0); }
  void resize(std::size_t n, std::uint8_t value) {
    const std::size_t old = size_;
    std::uint8_t* p = set_size(n);
    if (n > old) std::memset(p + old, value, n - old);
  }
  void clear() noexcept {
    release();
    size_ = 0;
  }
  void push_back(std::uint8_t value) { resize(size_ + 1, value); }
  void pop_back() noexcept { set_size(size_ - 1); }

  template <std::input_iterator It>
  void assign(It first, It last) {
    *this = SmallBytes(first, last);
  }
  void assign(std::size_t n, std::uint8_t value) { *this = SmallBytes(n, value); }

  iterator insert(const_iterator pos, std::uint8_t value) { return insert(pos, 1, value); }
  iterator insert(const_iterator pos, std::size_t n, std::uint8_t value) {
    const std::size_t at = offset(pos);
    std::uint8_t* p = open_gap(at, n);
    std::memset(p + at, value, n);
    return p + at;
  }
  // The range may lie within this string.
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const std::size_t at = offset(pos);
    const SmallBytes items(first, last);
    std::uint8_t* p = open_gap(at, items.size());
    if (!items.empty()) std::memcpy(p + at, items.data(), items.size());
    return p + at;
  }

  iterator erase(const_iterator pos) noexcept { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) noexcept {
    const std::size_t at = offset(first);
    const std::size_t n = offset(last) - at;
    std::uint8_t* p = data();
    std::memmove(p + at, p + at + n, size_ - at - n);
    return set_size(size_ - n) + at;
  }

  friend bool operator==(const SmallBytes& a, const SmallBytes& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallBytes& a, const Bytes& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::strong_ordering operator<=>(const SmallBytes& a, const SmallBytes& b) noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }
  friend std::strong_ordering operator<=>(const SmallBytes& a, const Bytes& b) noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Heap {
    std::uint8_t* ptr;
    std::size_t capacity;
  };

  bool spilled() const noexcept { return size_ > N; }
  std::size_t offset(const_iterator pos) const noexcept {
    return static_cast<std::size_t>(pos - begin());
  }

  template <std::input_iterator It>
  void append(It first, It last) {
    if constexpr (std::forward_iterator<It>) {
      const std::size_t old = size_;
      const std::size_t n = static_cast<std::size_t>(std::distance(first, last));
      if constexpr (std::contiguous_iterator<It> &&
                    std::same_as<std::remove_cv_t<std::iter_value_t<It>>, std::uint8_t>) {
        if (old == 0 && n == N) {
          // The common length, copied as a constant size.
          std::memcpy(storage_.bytes, std::to_address(first), N);
          size_ = N;
          return;
        }
      }
      std::uint8_t* p = set_size(old + n);
      std::copy(first, last, p + old);
    } else {
      for (; first != last; ++first) push_back(static_cast<std::uint8_t>(*first));
    }
  }

  // Makes room for `n` bytes at `at`, moving the tail up.
  std::uint8_t* open_gap(std::size_t at, std::size_t n) {
    const std::size_t tail = size_ - at;
    std::uint8_t* p = set_size(size_ + n);
    std::memmove(p + at + n, p + at, tail);
    return p;
  }

  // Sets the length to `n`, keeping the first min(size, n) bytes and moving
  // them between inline and heap storage as the length crosses N; the bytes
  // beyond the old length are unspecified.
  std::uint8_t* set_size(std::size_t n) {
    if (n <= N) {
      if (spilled()) {
        // The inline room overlaps the heap record: read it first.
        std::uint8_t* heap = storage_.heap.ptr;
        std::memcpy(storage_.bytes, heap, n);
        delete[] heap;
      }
      size_ = n;
      return storage_.bytes;
    }
    if (!spilled()) {
      // Spills at exactly the length asked for: the usual case is a string
      // made at its final length. Growth from there doubles.
      std::uint8_t* heap = new std::uint8_t[n];
      std::memcpy(heap, storage_.bytes, size_);
      storage_.heap = Heap{heap, n};
    } else if (n > storage_.heap.capacity) {
      reallocate(std::max(n, 2 * storage_.heap.capacity));
    }
    size_ = n;
    return storage_.heap.ptr;
  }

  // Precondition: spilled, and `capacity` is at least the length.
  void reallocate(std::size_t capacity) {
    std::uint8_t* heap = new std::uint8_t[capacity];
    std::memcpy(heap, storage_.heap.ptr, size_);
    delete[] storage_.heap.ptr;
    storage_.heap = Heap{heap, capacity};
  }

  void release() noexcept {
    if (spilled()) {
      delete[] storage_.heap.ptr;
      size_ = 0;
    }
  }

  // Copies the whole storage, a constant size that compiles to a few moves:
  // the bytes, or the heap record with the rest unused.
  void copy_inline(const SmallBytes& other) noexcept {
    std::memcpy(static_cast<void*>(&storage_), &other.storage_, sizeof storage_);
    size_ = other.size_;
  }

  // Precondition: this holds nothing on the heap.
  void take(SmallBytes& other) noexcept {
    copy_inline(other);
    other.size_ = 0;
  }

  union Storage {
    std::uint8_t bytes[N];
    Heap heap;
  };

  std::size_t size_ = 0;
  Storage storage_{};  // zeroed, so whole-storage copies read no indeterminate byte
};

// A list whose elements live inline while it holds at most N of them; beyond
// that they move to a heap block that grows by doubling and stays until the
// list is destroyed or moved from, as a std::vector's would.
template <class T, std::size_t N>
class SmallVector {
  static_assert(N > 0);
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>,
                "elements move without throwing");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr std::size_t kInline = N;

  SmallVector() noexcept {}
  explicit SmallVector(std::size_t n) : SmallVector() { resize(n); }
  SmallVector(std::size_t n, const T& value) : SmallVector() { resize(n, value); }
  SmallVector(std::initializer_list<T> items) : SmallVector() {
    append(items.begin(), items.end());
  }
  template <std::input_iterator It>
  SmallVector(It first, It last) : SmallVector() {
    append(first, last);
  }
  // From a std::vector of anything an element can be made from.
  template <class U, class A>
    requires std::constructible_from<T, const U&>
  SmallVector(const std::vector<U, A>& items) : SmallVector() {
    append(items.begin(), items.end());
  }

  SmallVector(const SmallVector& other) : SmallVector() { append(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) *this = SmallVector(other);
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> items) {
    *this = SmallVector(items);
    return *this;
  }
  ~SmallVector() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool is_inline() const noexcept { return !spilled(); }

  T* data() noexcept { return spilled() ? heap_ : reinterpret_cast<T*>(inline_); }
  const T* data() const noexcept {
    return spilled() ? heap_ : reinterpret_cast<const T*>(inline_);
  }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  void resize(std::size_t n) {
    shrink(n);
    reserve(n);
    while (size_ < n) emplace_back();
  }
  void resize(std::size_t n, const T& value) {
    shrink(n);
    if (n > size_) {
      const T copy(value);  // `value` may be one of the elements
      reserve(n);
      while (size_ < n) emplace_back(copy);
    }
  }
  void clear() noexcept { shrink(0); }

  // The arguments may refer to an element of this list.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < capacity_) {
      T* slot = data() + size_;
      std::construct_at(slot, std::forward<Args>(args)...);
      ++size_;
      return *slot;
    }
    return grow_and_emplace(std::forward<Args>(args)...);
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() noexcept { shrink(size_ - 1); }

  iterator insert(const_iterator pos, const T& value) {
    const std::size_t at = offset(pos);
    emplace_back(value);
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }
  iterator insert(const_iterator pos, T&& value) {
    const std::size_t at = offset(pos);
    emplace_back(std::move(value));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }
  // The range may lie within this list.
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const std::size_t at = offset(pos);
    SmallVector items(first, last);
    const std::size_t old = size_;
    reserve(size_ + items.size());
    for (T& item : items) emplace_back(std::move(item));
    std::rotate(begin() + at, begin() + old, end());
    return begin() + at;
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const std::size_t at = offset(first);
    const std::size_t n = offset(last) - at;
    if (n == 0) return begin() + at;
    std::move(begin() + at + n, end(), begin() + at);
    shrink(size_ - n);
    return begin() + at;
  }

  friend void swap(SmallVector& a, SmallVector& b) noexcept {
    SmallVector t(std::move(a));
    a = std::move(b);
    b = std::move(t);
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  template <class U, class A>
  friend bool operator==(const SmallVector& a, const std::vector<U, A>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool spilled() const noexcept { return capacity_ > N; }
  std::size_t offset(const_iterator pos) const noexcept {
    return static_cast<std::size_t>(pos - begin());
  }

  template <std::input_iterator It>
  void append(It first, It last) {
    if constexpr (std::forward_iterator<It>) {
      reserve(size_ + static_cast<std::size_t>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
  }

  void shrink(std::size_t n) noexcept {
    if (n < size_) {
      std::destroy(data() + n, data() + size_);
      size_ = n;
    }
  }

  // Moves the elements into a heap block of `capacity` (more than N and at
  // least the size) elements.
  void reallocate(std::size_t capacity) {
    T* heap = std::allocator<T>().allocate(capacity);
    move_out(heap);
    heap_ = heap;
    capacity_ = capacity;
  }

  template <class... Args>
  T& grow_and_emplace(Args&&... args) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + 1);
    T* heap = std::allocator<T>().allocate(capacity);
    // The new element is made first, while its arguments are still valid.
    try {
      std::construct_at(heap + size_, std::forward<Args>(args)...);
    } catch (...) {
      std::allocator<T>().deallocate(heap, capacity);
      throw;
    }
    move_out(heap);
    heap_ = heap;
    capacity_ = capacity;
    return heap[size_++];
  }

  // Moves the elements to `to` and frees the old storage; the caller then
  // points this list at `to`. The inline room overlaps the heap pointer, so
  // the elements leave before it is written.
  void move_out(T* to) noexcept {
    T* from = data();
    std::uninitialized_move(from, from + size_, to);
    std::destroy(from, from + size_);
    if (spilled()) std::allocator<T>().deallocate(from, capacity_);
  }

  void release() noexcept {
    clear();
    if (spilled()) {
      std::allocator<T>().deallocate(heap_, capacity_);
      capacity_ = N;
    }
  }

  // Precondition: this is empty and inline.
  void take(SmallVector& other) noexcept {
    if (other.spilled()) {
      heap_ = other.heap_;
      capacity_ = other.capacity_;
      size_ = other.size_;
      other.capacity_ = N;
      other.size_ = 0;
      return;
    }
    T* to = reinterpret_cast<T*>(inline_);
    std::uninitialized_move(other.begin(), other.end(), to);
    size_ = other.size_;
    other.clear();
  }

  std::size_t size_ = 0;
  std::size_t capacity_ = N;
  union {
    T* heap_;
    alignas(T) std::byte inline_[N * sizeof(T)];
  };
};

}  // namespace norvane
