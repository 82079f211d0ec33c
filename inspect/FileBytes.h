// The one way Ostrin reads a picked file: positioned reads through a small
// block cache, every offset 64 bits wide and checked against the size the
// file had when it was opened. Nothing outside this class touches file bytes
// by pointer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

  // Copies [off, off + n) into dst; false (dst untouched beyond what was
  // copied) when any byte of the range is not in the file.
  bool Read(uint64_t off, void* dst, size_t n) const;
  // Copies what the file holds of [off, off + n) and zero-fills the rest.
  void ReadPadded(uint64_t off, void* dst, size_t n) const;

  std::optional<uint16_t> U16(uint64_t off) const;
  std::optional<uint32_t> U32(uint64_t off) const;
  std::optional<uint64_t> U64(uint64_t off) const;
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
  const Slot* BlockAt(uint64_t off) const;

  int fd_ = -1;
  uint64_t size_ = 0;
  mutable std::array<Slot, kSlots> slots_{};
  mutable size_t lastSlot_ = 0;
  mutable uint64_t useClock_ = 0;
};

}  // namespace ostrin
