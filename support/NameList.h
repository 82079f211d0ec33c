// Lists of names kept compactly: all names of a list back to back in one
// buffer, with where each ends. A list of 100,000 names is two allocations,
// not 100,000, and a name is a view into the buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/basQuandel.h"

namespace ostrin {

class NameList {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_.data() + begin, ends_[i] - begin);
  }

  // Names are added by appending their bytes to Open() and then ending them
  // with Close(), so a reader can copy a name straight into the buffer.
  // The bytes appended since the last Close() are the open name.
  std::string& Open() { return text_; }
  // Ends the open name. False, and the open name dropped, when the buffer
  // would pass 4 GiB: ends are 32 bits.
  bool Close() {
    if (text_.size() > UINT32_MAX) {
      Drop();
      return false;
    }
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    return true;
  }
  // Drops the open name.
  void Drop() { text_.resize(ends_.empty() ? 0 : ends_.back()); }
  // Removes the last name.
  void pop_back() {
    ends_.pop_back();
    Drop();
  }
  bool push_back(std::string_view name) {
    text_.append(name);
    return Close();
  }

  // The bytes the list holds from the heap: what a walk is charged for it.
  uint64_t HeapBytes() const { return text_.capacity() + sizeof(uint32_t) * ends_.capacity(); }
  void reserve(size_t names) { ends_.reserve(names); }
  // All names back to back, without separators.
  const std::string& text() const { return text_; }
  // Whether every name is plain printable ASCII, and so its own shown text
  // (see ShownText): one pass over the buffer instead of one per name.
  bool AllPlain() const;
  void clear() {
    text_.clear();
    ends_.clear();
  }
  // Appends the names of `other`.
  void append(const NameList& other) {
    for (size_t i = 0; i < other.size(); ++i) push_back(other[i]);
  }

 private:
  std::string text_;
  std::vector<uint32_t> ends_;
};

inline bool NameList::AllPlain() const { return IsPlainAscii(text_); }

}  // namespace ostrin
