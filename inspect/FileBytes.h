// The one way Ostrin reads a picked file: positioned reads through a small
// block cache, every offset 64 bits wide and checked against the size the
// file had when it was opened. Nothing outside this class touches file bytes
// by pointer.
#pragma once

#include <time.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostrin {

class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // Opens exactly `path` for reading. Only regular files are accepted: a
  // FIFO, socket or device is refused at once (never waited on), so a pick
  // cannot block the window. Returns 0 or an errno value.
  int Open(const std::string& path);
  // Closes the file and drops the cache. Returns 0 or an errno value.
  int Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Size of the file when it was opened. A file that shrinks later reads as
  // missing bytes from its new end on, never as stale or foreign data.
  uint64_t size() const { return size_; }
  // Last modification time of the file when it was opened.
  const struct timespec& ModifiedTime() const { return mtime_; }

  // Copies [off, off + n) into dst; false (dst untouched beyond what was
  // copied) when any byte of the range is not in the file.
  bool Read(uint64_t off, void* dst, size_t n) const;
  // Copies what the file holds of [off, off + n) and zero-fills the rest.
  void ReadPadded(uint64_t off, void* dst, size_t n) const;

  std::optional<uint16_t> U16(uint64_t off) const { return Value<uint16_t>(off); }
  std::optional<uint32_t> U32(uint64_t off) const { return Value<uint32_t>(off); }
  std::optional<uint64_t> U64(uint64_t off) const { return Value<uint64_t>(off); }
  // Little-endian values with bytes past the end read as zero.
  uint16_t U16Padded(uint64_t off) const;
  uint32_t U32Padded(uint64_t off) const;
  uint64_t U64Padded(uint64_t off) const;

  // Appends to `out` the bytes from `off` up to the first NUL, the end of the
  // file or `max` bytes, whichever comes first. True when a NUL ended it.
  bool ReadCString(uint64_t off, std::string& out, uint64_t max = UINT64_MAX) const;

 private:
  static constexpr size_t kBlockBits = 16;  // 64 KiB blocks
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
  static constexpr size_t kSlots = 16;      // at most 1 MiB cached per file

  struct Slot {
    uint64_t block = UINT64_MAX;
    size_t valid = 0;  // bytes really read; less than a block at the end
    uint64_t lastUse = 0;
    std::unique_ptr<unsigned char[]> data;
  };
  // The cached block holding `off`, or nullptr when `off` lies past what can
  // be read.
  const Slot* BlockAt(uint64_t off) const {
    if (off < size_) {
      if (Slot* s = Recent(off >> kBlockBits)) return (off & (kBlockSize - 1)) < s->valid ? s : nullptr;
    }
    return FindBlock(off);
  }
  // The search of all slots, reading the block in when none holds it.
  const Slot* FindBlock(uint64_t off) const;

  // A list walk alternates between two blocks, a table and the names it
  // points at: the slots of the last two blocks used are checked inline,
  // before the search of all slots.
  Slot* Recent(uint64_t block) const {
    Slot* s = &slots_[lastSlot_];
    if (s->block != block) {
      s = &slots_[prevSlot_];
      if (s->block != block) return nullptr;
      std::swap(lastSlot_, prevSlot_);
    }
    s->lastUse = ++useClock_;
    return s;
  }

  // [off, off + n) when it lies whole in one of the two recent blocks, else
  // nullptr. Every byte of a block below `valid` was in the file when read.
  const unsigned char* InRecentBlock(uint64_t off, size_t n) const {
    const size_t inBlock = static_cast<size_t>(off & (kBlockSize - 1));
    const Slot* s = Recent(off >> kBlockBits);
    if (s == nullptr || inBlock > s->valid || n > s->valid - inBlock) return nullptr;
    return s->data.get() + inBlock;
  }

  template <typename T>
  static T FromLittleEndian(const unsigned char* b) {
    T v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, b, sizeof v);
    } else {
      for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
    }
    return v;
  }

  template <typename T>
  std::optional<T> Value(uint64_t off) const {
    if (const unsigned char* p = InRecentBlock(off, sizeof(T))) return FromLittleEndian<T>(p);
    unsigned char b[sizeof(T)];
    if (!Read(off, b, sizeof b)) return std::nullopt;
    return FromLittleEndian<T>(b);
  }

  int fd_ = -1;
  uint64_t size_ = 0;
  struct timespec mtime_ {};
  mutable std::array<Slot, kSlots> slots_{};
  mutable size_t lastSlot_ = 0;
  mutable size_t prevSlot_ = 1;
  mutable uint64_t useClock_ = 0;
};

}  // namespace ostrin
