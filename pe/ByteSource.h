// The one way Ostrin reads the bytes of a picked file: either the file
// itself, through positioned reads and a block cache, or bytes already in
// memory. Every offset is 64 bits wide and checked against the size the
// source had when it was opened. Nothing outside this file touches those
// bytes by pointer.
#pragma once

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrin::pe {

// The unsigned integer of type T whose little-endian bytes start at `b`: the
// one decoder of the format's integers.
template <typename T>
T LittleEndian(const unsigned char* b) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, b, sizeof v);
  } else {
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
  }
  return v;
}

class ByteSource {
 public:
  ByteSource() = default;
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Opens exactly `path` for reading. Only regular files are accepted: a
  // FIFO, socket or device is refused at once (never waited on), so a pick
  // cannot block the window. Returns 0 or an errno value.
  int Open(const std::string& path);
  // Whether an errno value of Open says that the path names no regular
  // file: EISDIR for a folder, ESPIPE for a FIFO or a socket, ENODEV for a
  // device (Open's own refusals), or ENXIO, which the system's open gives
  // for a socket or for a device with nothing behind it.
  static bool IsNotRegularFile(int err);
  // Reads the `size` bytes at `data`, which stay the caller's and must
  // outlive the source (or its next Open or Close).
  void OpenMemory(const void* data, size_t size);
  // Closes the file and drops the cache. Returns 0 or an errno value.
  int Close();
  bool IsOpen() const { return fd_ >= 0 || memory_ != nullptr; }

  // Size of the source when it was opened. A file that shrinks later reads
  // as missing bytes from its new end on, never as stale or foreign data.
  uint64_t size() const { return size_; }
  // The bytes the source really stores: its size, or the blocks the file
  // occupies on disk when that is less (a sparse file's holes store
  // nothing). What a source may cost to read is measured against this,
  // never its size.
  uint64_t stored() const { return stored_; }
  // Last modification time of the file when it was opened; zero in memory.
  const struct timespec& ModifiedTime() const { return mtime_; }
  // Bytes read from the file since it was opened, for the tests of what
  // scattered reads cost.
  uint64_t BytesFetched() const { return fetched_; }

  // Copies [off, off + n) into dst; false (dst untouched beyond what was
  // copied) when any byte of the range is not in the source.
  bool Read(uint64_t off, void* dst, size_t n) const;
  // Copies what the source holds of [off, off + n) and zero-fills the rest.
  void ReadPadded(uint64_t off, void* dst, size_t n) const;

  std::optional<uint16_t> U16(uint64_t off) const { return Value<uint16_t>(off); }
  std::optional<uint32_t> U32(uint64_t off) const { return Value<uint32_t>(off); }
  std::optional<uint64_t> U64(uint64_t off) const { return Value<uint64_t>(off); }
  // Little-endian values with bytes past the end read as zero.
  uint16_t U16Padded(uint64_t off) const { return ValuePadded<uint16_t>(off); }
  uint32_t U32Padded(uint64_t off) const { return ValuePadded<uint32_t>(off); }
  uint64_t U64Padded(uint64_t off) const { return ValuePadded<uint64_t>(off); }

  // Appends to `out` the bytes from `off` up to the first NUL, the end of the
  // source or `max` bytes, whichever comes first. True when a NUL ended it.
  bool ReadCString(uint64_t off, std::string& out, uint64_t max = UINT64_MAX) const;

 private:
  // The cache, all of its policy in one place. The file is read in blocks
  // into slots that are reused in turn; what a walk touches in memory is the
  // slots, not a fresh page for every block it passes (on this kind of
  // machine a first touch of a page costs more than reading it from the
  // file, so a cache the size of the file is slower than a small one).
  // - A file of at most kIndexedLimit bytes is read in blocks of 64 KiB,
  //   found through a table of all its blocks. Its cache starts at
  //   kFirstIndexedSlots and doubles, up to the whole file, each time a walk
  //   comes back to a block it dropped: a walk straight through stays in
  //   256 KiB, a walk that jumps around reads each block about once.
  // - A larger file is read in blocks of 4 KiB, so that a name costs about
  //   what it holds to read, through at most kSlots slots (1 MiB) found by
  //   a search; the slots of the last two blocks used are checked first (a
  //   list walk alternates between a table and the names it points at).
  static constexpr uint64_t kIndexedLimit = uint64_t{16} << 20;
  static constexpr unsigned kIndexedBlockBits = 16;  // 64 KiB
  static constexpr size_t kFirstIndexedSlots = 4;
  static constexpr unsigned kBlockBits = 12;  // 4 KiB
  static constexpr size_t kSlots = 256;

  struct Slot {
    uint64_t block = UINT64_MAX;
    size_t valid = 0;  // bytes really read; less than a block at the end
    std::unique_ptr<unsigned char[]> data;
  };
  // The bytes from `off` on that lie together in memory: where they are and
  // how many; {nullptr, 0} when `off` lies past what can be read.
  std::pair<const unsigned char*, size_t> Run(uint64_t off) const {
    if (off >= size_) return {nullptr, 0};
    if (memory_ != nullptr) return {memory_ + off, static_cast<size_t>(size_ - off)};
    const uint64_t block = off >> blockBits_;
    const Slot* s;
    if (!slotOf_.empty()) {
      const uint32_t k = slotOf_[static_cast<size_t>(block)];
      s = k != 0 ? &slots_[k - 1] : FindBlock(block);
    } else {
      s = Recent(block);
      if (s == nullptr) s = FindBlock(block);
    }
    const size_t inBlock = static_cast<size_t>(off - (block << blockBits_));
    if (inBlock >= s->valid) return {nullptr, 0};
    return {s->data.get() + inBlock, s->valid - inBlock};
  }
  // The slot of `block`, read in when no slot holds it.
  const Slot* FindBlock(uint64_t block) const;
  // Reads `block` into a slot: a free one while the cache may grow, else
  // the one filled longest ago.
  size_t Load(uint64_t block) const;

  const Slot* Recent(uint64_t block) const {
    if (lastSlot_ < slots_.size() && slots_[lastSlot_].block == block) return &slots_[lastSlot_];
    if (prevSlot_ < slots_.size() && slots_[prevSlot_].block == block) {
      std::swap(lastSlot_, prevSlot_);
      return &slots_[lastSlot_];
    }
    return nullptr;
  }

  template <typename T>
  std::optional<T> Value(uint64_t off) const {
    if (const auto [p, n] = Run(off); n >= sizeof(T)) return LittleEndian<T>(p);
    unsigned char b[sizeof(T)];
    if (!Read(off, b, sizeof b)) return std::nullopt;
    return LittleEndian<T>(b);
  }

  // The whole value is nearly always there; only a value cut by the end of
  // the source takes the padded path.
  template <typename T>
  T ValuePadded(uint64_t off) const {
    if (const auto [p, n] = Run(off); n >= sizeof(T)) return LittleEndian<T>(p);
    unsigned char b[sizeof(T)];
    ReadPadded(off, b, sizeof b);
    return LittleEndian<T>(b);
  }

  int fd_ = -1;
  const unsigned char* memory_ = nullptr;
  uint64_t size_ = 0;
  uint64_t stored_ = 0;
  struct timespec mtime_ {};
  unsigned blockBits_ = kBlockBits;
  mutable std::vector<Slot> slots_;
  mutable size_t capacity_ = kSlots;  // slots the cache may hold now
  mutable size_t hand_ = 0;           // the slot to be reused next
  // Files of at most kIndexedLimit: for each block, its slot + 1 (0 when
  // not cached), and whether it was read before and dropped.
  mutable std::vector<uint32_t> slotOf_;
  mutable std::vector<bool> dropped_;
  mutable size_t lastSlot_ = SIZE_MAX;
  mutable size_t prevSlot_ = SIZE_MAX;
  mutable uint64_t fetched_ = 0;
};

// A bounded part of a source: [base, base + size) of it, cut at the
// source's end, with offsets counted from `base`. Nothing outside the part
// can be read through it.
class ByteView {
 public:
  ByteView(const ByteSource& source, uint64_t base, uint64_t size)
      : source_(&source), base_(base), size_(base > source.size() ? 0 : std::min(size, source.size() - base)) {}
  uint64_t size() const { return size_; }
  // The offset in the source of the view's offset `off`.
  uint64_t InSource(uint64_t off) const { return base_ + off; }

  bool Read(uint64_t off, void* dst, size_t n) const {
    return off <= size_ && n <= size_ - off && source_->Read(base_ + off, dst, n);
  }
  std::optional<uint16_t> U16(uint64_t off) const { return Fits(off, 2) ? source_->U16(base_ + off) : std::nullopt; }
  std::optional<uint32_t> U32(uint64_t off) const { return Fits(off, 4) ? source_->U32(base_ + off) : std::nullopt; }
  std::optional<uint64_t> U64(uint64_t off) const { return Fits(off, 8) ? source_->U64(base_ + off) : std::nullopt; }
  uint16_t U16Padded(uint64_t off) const { return U16(off).value_or(0); }
  uint32_t U32Padded(uint64_t off) const { return U32(off).value_or(0); }
  // The part [off, off + size) of this view, cut at its end.
  ByteView Sub(uint64_t off, uint64_t size) const {
    const uint64_t start = std::min(off, size_);
    return ByteView(*source_, base_ + start, std::min(size, size_ - start));
  }

 private:
  bool Fits(uint64_t off, uint64_t n) const { return off <= size_ && n <= size_ - off; }
  const ByteSource* source_;
  uint64_t base_;
  uint64_t size_;
};

}  // namespace ostrin::pe
