// Block-chained collection of owned objects (25 to a block), used for
// notification filters.
#pragma once
#include <cstddef>

namespace Quorvel {

template <class T>
class ObjectCollection {
 public:
  static constexpr int kBlock = 25;

  ObjectCollection() = default;
  ObjectCollection(const ObjectCollection& other) { append_all(other); }
  ObjectCollection& operator=(const ObjectCollection& other) {
    if (this != &other) {
      clear();
      append_all(other);
    }
    return *this;
  }
  ~ObjectCollection() { clear(); }

  int size() const { return count_; }
  // Appends a copy of the element.
  void append(const T& item) {
    Block* b = block_at(count_ / kBlock, true);
    b->items[count_ % kBlock] = new T(item);
    ++count_;
  }
  // Element i, or none outside 0 to size-1.
  const T* get(int i) const {
    if (i < 0 || i >= count_) return nullptr;
    const Block* b = const_cast<ObjectCollection*>(this)->block_at(i / kBlock, false);
    return b ? b->items[i % kBlock] : nullptr;
  }
  // Copies element i out: 1, or 0 outside the range.
  int get_element(T& out, int i) const {
    const T* p = get(i);
    if (!p) return 0;
    out = *p;
    return 1;
  }
  // Block (0 the first) and position of element i.
  static int block_of(int i) { return i / kBlock; }
  static int position_of(int i) { return i % kBlock; }
  int block_count() const {
    int n = 1;
    for (const Block* b = first_.next; b; b = b->next) ++n;
    return n;
  }
  void clear() {
    for (int i = 0; i < count_; ++i) {
      Block* b = block_at(i / kBlock, false);
      delete b->items[i % kBlock];
      b->items[i % kBlock] = nullptr;
    }
    Block* b = first_.next;
    while (b) {
      Block* n = b->next;
      delete b;
      b = n;
    }
    first_.next = nullptr;
    count_ = 0;
  }

 private:
  struct Block {
    T* items[kBlock] = {};
    Block* next = nullptr;
    Block* prev = nullptr;
  };

  Block* block_at(int index, bool grow) {
    Block* b = &first_;
    for (int k = 0; k < index; ++k) {
      if (!b->next) {
        if (!grow) return nullptr;
        b->next = new Block;
        b->next->prev = b;
      }
      b = b->next;
    }
    return b;
  }
  void append_all(const ObjectCollection& other) {
    for (int i = 0; i < other.count_; ++i) append(*other.get(i));
  }

  int count_ = 0;
  Block first_;
};

}  // namespace Quorvel
