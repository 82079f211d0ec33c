// The one way Ostrin reads a picked file: positioned reads through a block
// cache, every offset 64 bits wide and checked against the size the file had
// when it was opened. Nothing outside this class touches file bytes by
// pointer.
#pragma once

#include <time.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  // The bytes the file really stores: its size, or the blocks it occupies on
  // disk when that is less (a sparse file's holes store nothing). What a
  // file may cost to read is measured against this, never its size.
  uint64_t stored() const { return stored_; }
  // Last modification time of the file when it was opened.
  const struct timespec& ModifiedTime() const { return mtime_; }
  // Bytes read from the file since it was opened, for the tests of what
  // scattered reads cost.
  uint64_t BytesFetched() const { return fetched_; }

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
  // Small blocks, so that a name costs about what it holds to read. The
  // cache starts at 1 MiB and is reused in turn; a block read again after
  // it was dropped doubles it, up to the whole file for files of at most
  // 16 MiB, so a walk that jumps around a small file reads each block about
  // once, while a walk straight through a large one stays in 1 MiB.
  static constexpr unsigned kBlockBits = 12;  // 4 KiB
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
  static constexpr size_t kFirstSlots = 256;
  static constexpr uint64_t kWholeFileLimit = uint64_t{16} << 20;

  struct Slot {
    uint64_t block = UINT64_MAX;
    size_t valid = 0;  // bytes really read; less than a block at the end
    std::unique_ptr<unsigned char[]> data;
  };
  // The cached slot holding `off`, or nullptr when `off` lies past what can
  // be read.
  const Slot* BlockAt(uint64_t off) const {
    if (off < size_) {
      if (const Slot* s = Recent(off >> kBlockBits)) return (off & (kBlockSize - 1)) < s->valid ? s : nullptr;
    }
    return FindBlock(off);
  }
  // The lookup of all slots, reading the block in when none holds it.
  const Slot* FindBlock(uint64_t off) const;
  // Reads `block` into a slot: a free one while the cache may grow, else
  // the one used longest ago in turn.
  size_t Load(uint64_t block) const;

  // A list walk alternates between two blocks, a table and the names it
  // points at: the slots of the last two blocks used are checked inline,
  // before the lookup.
  const Slot* Recent(uint64_t block) const {
    if (lastSlot_ < slots_.size() && slots_[lastSlot_].block == block) return &slots_[lastSlot_];
    if (prevSlot_ < slots_.size() && slots_[prevSlot_].block == block) {
      std::swap(lastSlot_, prevSlot_);
      return &slots_[lastSlot_];
    }
    return nullptr;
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
  uint64_t stored_ = 0;
  struct timespec mtime_ {};
  mutable std::vector<Slot> slots_;
  mutable size_t capacity_ = kFirstSlots;  // slots the cache may hold now
  mutable size_t hand_ = 0;                // the slot to be reused next
  // Files of at most kWholeFileLimit: for each block, its slot + 1 (0 when
  // not cached), and whether it was read before and dropped.
  mutable std::vector<uint32_t> slotOf_;
  mutable std::vector<bool> dropped_;
  mutable size_t lastSlot_ = SIZE_MAX;
  mutable size_t prevSlot_ = SIZE_MAX;
  mutable uint64_t fetched_ = 0;
};

}  // namespace ostrin
