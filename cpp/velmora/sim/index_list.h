// Index lists (gate operands, classical bits): up to three indices stored inline, longer lists on the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace velmora::sim {

// The subset of std::vector<uint64_t> the circuit code uses. Every gate has at
// most three operands, so a gate's list never touches the heap: a stored
// single-qubit gate costs its instruction record and nothing else.
class IndexList {
 public:
  using value_type = uint64_t;
  using size_type = size_t;
  using reference = uint64_t&;
  using const_reference = const uint64_t&;
  using iterator = uint64_t*;
  using const_iterator = const uint64_t*;

  // An empty list lives inline with capacity 3.
  IndexList() noexcept {}
  // The n entries are zero-filled.
  explicit IndexList(size_t n) { resize(n); }
  IndexList(std::initializer_list<uint64_t> values) { assign(values.begin(), values.end()); }
  template <typename It>
  IndexList(It first, It last) {
    for (; first != last; ++first) push_back(static_cast<uint64_t>(*first));
  }
  // Left implicit, so a std::vector<uint64_t> can be passed wherever an IndexList is expected.
  IndexList(const std::vector<uint64_t>& values) { assign(values.begin(), values.end()); }  // NOLINT: implicit
  IndexList(const IndexList& other) { assign(other.begin(), other.end()); }
  IndexList(IndexList&& other) noexcept { take(other); }
  // clear keeps the capacity, so a list already on the heap reuses its buffer when the source
  // fits.
  IndexList& operator=(const IndexList& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  IndexList& operator=(IndexList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~IndexList() { release(); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint64_t* data() noexcept { return on_heap() ? heap_ : inline_; }
  const uint64_t* data() const noexcept { return on_heap() ? heap_ : inline_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  // There is no bounds check. front and back require a non-empty list.
  uint64_t& operator[](size_t i) noexcept { return data()[i]; }
  const uint64_t& operator[](size_t i) const noexcept { return data()[i]; }
  uint64_t& front() noexcept { return data()[0]; }
  const uint64_t& front() const noexcept { return data()[0]; }
  uint64_t& back() noexcept { return data()[size_ - 1]; }
  const uint64_t& back() const noexcept { return data()[size_ - 1]; }

  // Storage moves to the heap only when n exceeds the capacity. clear never moves it back, so a
  // heap list stays on the heap until release.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    if (n > kMaxSize) throw std::length_error("index list longer than 2^32 - 1 entries");
    auto* grown = new uint64_t[n];
    std::copy(begin(), end(), grown);
    // size_ is saved because release zeroes it. Entries are copied before release, since heap_
    // overlays inline_ in the union.
    const uint32_t kept = size_;
    release();
    heap_ = grown;
    size_ = kept;
    capacity_ = static_cast<uint32_t>(n);
  }
  void push_back(uint64_t v) {
    // Growth runs 3 inline, then 4, 8, 16 on the heap. Example: the fourth push_back moves the
    // three inline entries into a 4-entry heap buffer.
    if (size_ == capacity_) reserve(std::max<size_t>(size_t{2} * capacity_, 4));
    data()[size_++] = v;
  }
  void emplace_back(uint64_t v) { push_back(v); }
  // Precondition: the list is non-empty.
  void pop_back() noexcept { --size_; }
  void resize(size_t n) {
    reserve(n);
    // Only the new tail is zeroed. Shrinking leaves the dropped entries in memory, no longer
    // counted.
    std::fill(data() + std::min<size_t>(n, size_), data() + n, uint64_t{0});
    size_ = static_cast<uint32_t>(n);
  }
  void clear() noexcept { size_ = 0; }

  // Compares length and entries only; capacity and storage location are ignored.
  friend bool operator==(const IndexList& a, const IndexList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator!=(const IndexList& a, const IndexList& b) { return !(a == b); }

 private:
  static constexpr uint32_t kInline = 3;
  static constexpr size_t kMaxSize = 0xFFFFFFFFu;

  // A capacity above 3 is the only tag for which union member is live.
  bool on_heap() const noexcept { return capacity_ > kInline; }
  template <typename It>
  void assign(It first, It last) {
    // Needs iterators that can be subtracted, and expects an empty list; otherwise reserve would
    // copy stale entries into a new buffer.
    reserve(static_cast<size_t>(last - first));
    std::copy(first, last, data());
    size_ = static_cast<uint32_t>(last - first);
  }
  // Leaves an empty inline list, the state that take expects on entry.
  void release() noexcept {
    if (on_heap()) delete[] heap_;
    capacity_ = kInline;
    size_ = 0;
  }
  // Moves other's storage here; this list is empty and inline on entry.
  void take(IndexList& other) noexcept {
    // A heap buffer is taken by pointer; inline entries are copied.
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::copy(other.inline_, other.inline_ + other.size_, inline_);
    }
    size_ = other.size_;
    capacity_ = other.capacity_;
    // The source is left empty and inline, so its destructor frees nothing.
    other.capacity_ = kInline;
    other.size_ = 0;
  }

  // The three inline entries and the heap pointer share the same 24 bytes.
  union {
    uint64_t inline_[kInline];
    uint64_t* heap_;
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
};

// 24 bytes of union plus two 32-bit counters make 32.
static_assert(sizeof(IndexList) == 32);

}  // namespace velmora::sim
