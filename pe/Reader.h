// The context every table reader reads through: the opened image (its byte
// source, its headers and its section map) and the budget of the walk under
// way. Reading a name, paying for it and keeping it are done here, once, so
// that every reader costs what the bytes the file stores justify.
//
// Adding a table: a reader `Xxx ReadXxx(Reader&)` in pe/ that returns the
// table's value in the format's own shape with its `Damages`, each damage a
// `Damage` of its `Table` with a `Fault` of its own (pe/Damage.h); the words
// for a new fault in inspect/Messages.cpp (DamageText); a serialiser in
// report/Json.cpp that writes the value and hands the damage on.
#pragma once

#include <cstdint>
#include <string>

#include "pe/Damage.h"
#include "pe/Image.h"
#include "support/NameList.h"

namespace ostrin::pe {

// What one walk over an image may cost. Every byte it reads (descriptors it
// passes over, table entries, names) and every byte its rows take in memory
// is charged, so that its time and memory stay linear in the bytes the file
// stores, whatever its counts declare and however its tables share or
// overlap their bytes. A walk that runs out ends there as damaged.
class WalkBudget {
 public:
  explicit WalkBudget(const ByteSource& bytes) : left_(kPerStoredByte * bytes.stored() + kSlack) {}
  // False, and nothing left, when `bytes` is more than is left.
  bool Charge(uint64_t bytes) {
    if (bytes > left_) {
      left_ = 0;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  uint64_t left() const { return left_; }

 private:
  // A well-formed table reads each of its bytes about once and keeps each
  // name once more, with four bytes for where it ends.
  static constexpr uint64_t kPerStoredByte = 6;
  static constexpr uint64_t kSlack = uint64_t{4} << 20;
  uint64_t left_;
};

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { Close(); }

  // Opens `path` (or takes the bytes in memory, which must outlive the
  // reader) and reads the headers and the section table: 0, an errno value
  // when the file cannot be opened, or ENOEXEC when it carries no PE
  // signature (headers().signatureFault says why).
  int Open(const std::string& path);
  int Open(const void* data, size_t size);
  // Releases the file. Returns 0 or an errno value.
  int Close() { return CloseImage(image_); }

  const Image& image() const { return image_; }
  const ByteSource& bytes() const { return image_.bytes; }
  const NtHeaders& headers() const { return image_.headers; }

  // Starts a walk with the whole budget. Each list a table holds (the
  // export address table, the export names, the import descriptors with
  // their lookup tables) is a walk of its own.
  void NewWalk() { budget_ = WalkBudget(image_.bytes); }
  uint64_t left() const { return budget_.left(); }
  bool Charge(uint64_t bytes) { return budget_.Charge(bytes); }
  // Charges what a value's heap grew by since `held`, which moves on.
  bool ChargeGrowth(uint64_t heapBytes, uint64_t& held) {
    const bool paid = heapBytes <= held || budget_.Charge(heapBytes - held);
    held = heapBytes;
    return paid;
  }

  // Appends the string at `rva`, up to its NUL, to `list` as its next name,
  // and charges its bytes, its NUL and `extra` (what the caller read for it
  // besides). False, with nothing appended, when the string is not in the
  // image, has no NUL before the budget runs out, or the list is full.
  bool ReadName(uint64_t rva, NameList& list, uint64_t extra = 0) {
    std::string& open = list.Open();
    const size_t before = open.size();
    if (image_.ReadCString(rva, open, budget_.left()) && budget_.Charge(open.size() - before + 1 + extra) &&
        list.Close())
      return true;
    list.Drop();
    return false;
  }
  // The same for a single string, which is replaced.
  bool ReadString(uint64_t rva, std::string& out) {
    out.clear();
    if (image_.ReadCString(rva, out, budget_.left()) && budget_.Charge(out.size() + 1)) return true;
    out.clear();
    return false;
  }

 private:
  Image image_;
  WalkBudget budget_{image_.bytes};
};

}  // namespace ostrin::pe
