// The shared value types: String, List, Map and StringArray.
#ifndef STOWAGE_LIBBASE_CONTAINERS_H_
#define STOWAGE_LIBBASE_CONTAINERS_H_

#include <stddef.h>

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A byte string with value semantics. NUL bytes are allowed; equality is
// same length and same bytes, and ordering compares unsigned bytes over the
// common length, the shorter string first on a tie.
using String = std::string;

// Ordered by String's ordering.
template <class V>
using Map = std::map<String, V>;

// Indexable from 0, grown on demand.
using StringArray = std::vector<String>;

// A list of values in insertion order. A cursor (an iterator) walks it from
// first to last and can replace the element it stands on (`*it = v`) or
// remove it (`it = list.remove(it)`). Copying a list copies its elements.
template <class T>
class List {
 public:
  using iterator = typename std::list<T>::iterator;
  using const_iterator = typename std::list<T>::const_iterator;

  // Appends at the end; returns 1.
  int put(T value) {
    items_.push_back(std::move(value));
    return 1;
  }
  // Inserts at the head; returns 1.
  int putHead(T value) {
    items_.push_front(std::move(value));
    return 1;
  }
  // Removes the element at `it`; returns the cursor on the next element.
  iterator remove(iterator it) { return items_.erase(it); }
  // Moves the element at `it` to the head.
  void moveToHead(iterator it) { items_.splice(items_.begin(), items_, it); }
  void clear() { items_.clear(); }

  size_t count() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T& first() { return items_.front(); }
  const T& first() const { return items_.front(); }
  T& last() { return items_.back(); }
  const T& last() const { return items_.back(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  bool operator==(const List& other) const { return items_ == other.items_; }

 private:
  std::list<T> items_;
};

#endif  // STOWAGE_LIBBASE_CONTAINERS_H_
