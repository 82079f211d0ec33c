/*
 * Serves reads at any offset from one source, a file or a caller's memory. Open and OpenMemory
 * both start with Close, so each begins from the default state. The read methods ask Run for one
 * contiguous stretch at a time; for a file, a block not at hand goes through FindBlock to Load,
 * which fills a cache slot with pread. Reads are const yet change the cache, so threads sharing a
 * source need a lock around them.
 */
#include "pe/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrin::pe {

ByteSource::~ByteSource() { Close(); }

int ByteSource::Open(const std::string& path) {
  Close();
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the
  // type check below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  int refused = 0;
  if (S_ISDIR(st.st_mode))
    refused = EISDIR;
  else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    refused = ESPIPE;  // what a positioned read on it would say
  else if (!S_ISREG(st.st_mode))
    refused = ENODEV;
  if (refused != 0) {
    ::close(fd);
    return refused;
  }
  // Members are set only after every check has passed, so a failed Open leaves the source closed
  // with size 0.
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  // A 1 MiB sparse file with 8 units on disk stores 4096 bytes; a 100-byte file with the same 8
  // units is held to 100.
  const uint64_t onDisk = static_cast<uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
  stored_ = onDisk < size_ ? onDisk : size_;
  mtime_ = st.st_mtim;
  if (size_ <= kIndexedLimit) {
    blockBits_ = kIndexedBlockBits;
    // Rounds up: 100000 bytes make 2 blocks of 64 KiB. An empty file makes none, and Run returns
    // before it would look one up.
    const size_t blocks = static_cast<size_t>((size_ + (uint64_t{1} << blockBits_) - 1) >> blockBits_);
    slotOf_.assign(blocks, 0);
    dropped_.assign(blocks, false);
    capacity_ = kFirstIndexedSlots;
  }
  return 0;
}

// The first offset at or after `off` that may hold data, or the size when only a hole is left.
// Where holes cannot be queried, `off` itself is returned, so data is never skipped by mistake.
uint64_t ByteSource::DataFrom(uint64_t off) const {
  if (off >= size_) return size_;
  // Only a file that stores less than its size has holes to skip.
  if (fd_ < 0 || stored_ >= size_) return off;
  const off_t data = ::lseek(fd_, static_cast<off_t>(off), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? size_ : off;  // ENXIO: nothing but a hole up to the end
  return std::min(static_cast<uint64_t>(data), size_);
}

bool ByteSource::IsNotRegularFile(int err) { return err == EISDIR || err == ESPIPE || err == ENODEV || err == ENXIO; }

void ByteSource::OpenMemory(const void* data, size_t size) {
  Close();
  // Empty input still gets a non-null pointer, since IsOpen tells an open memory source by it.
  memory_ = size == 0 ? reinterpret_cast<const unsigned char*>("") : static_cast<const unsigned char*>(data);
  size_ = size;
  stored_ = size;
}

int ByteSource::Close() {
  slots_.clear();
  slots_.shrink_to_fit();
  slotOf_ = {};
  dropped_ = {};
  capacity_ = kSlots;
  blockBits_ = kBlockBits;
  hand_ = 0;
  lastSlot_ = prevSlot_ = SIZE_MAX;
  fetched_ = 0;
  memory_ = nullptr;
  mtime_ = {};
  size_ = 0;
  stored_ = 0;
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  // Cleared whatever close returned, so the same descriptor is not closed twice.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

size_t ByteSource::Load(uint64_t block) const {
  const bool indexed = !slotOf_.empty();
  // With 10 blocks the capacity goes 4, 8, 10 and then stays.
  if (indexed && dropped_[block] && capacity_ < slotOf_.size()) {
    // Read before and dropped since: the walk keeps coming back, so hold more.
    capacity_ = capacity_ * 2 < slotOf_.size() ? capacity_ * 2 : slotOf_.size();
  }
  size_t i;
  if (slots_.size() < capacity_) {
    i = slots_.size();
    slots_.emplace_back();
    slots_[i].data.reset(new unsigned char[size_t{1} << blockBits_]);  // filled by the read below
  } else {
    i = hand_;
    hand_ = (hand_ + 1) % slots_.size();
    // The evicted block's entry must be zeroed, or Run would take its bytes from a slot that now
    // holds another block.
    if (indexed && slots_[i].block != UINT64_MAX) {
      slotOf_[static_cast<size_t>(slots_[i].block)] = 0;
      dropped_[static_cast<size_t>(slots_[i].block)] = true;
    }
  }
  Slot& s = slots_[i];
  const uint64_t start = block << blockBits_;
  const uint64_t blockSize = uint64_t{1} << blockBits_;
  // The last block may be partial: of 100000 bytes, block 1 starts at 65536 and wants 34464.
  // `block` must start below size_, or the subtraction wraps; Run checks that.
  const size_t want = static_cast<size_t>(size_ - start < blockSize ? size_ - start : blockSize);
  size_t got = 0;
  // A short read means the file shrank (or failed) under us: keep only what
  // was really read, so nothing past the new end is ever invented.
  while (got < want) {
    ssize_t n = ::pread(fd_, s.data.get() + got, want - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  fetched_ += got;
  s.block = block;
  // A short count is cached too, and Run treats offsets beyond it as missing.
  s.valid = got;
  if (indexed) slotOf_[static_cast<size_t>(block)] = static_cast<uint32_t>(i + 1);
  return i;
}

const ByteSource::Slot* ByteSource::FindBlock(uint64_t block) const {
  size_t i = SIZE_MAX;
  if (slotOf_.empty()) {
    for (size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k].block == block) {
        i = k;
        break;
      }
    }
  }
  // An indexed file gets here without a search, because Run calls only when the table has no slot
  // for the block.
  if (i == SIZE_MAX) i = Load(block);
  // Skipped when the slot is already the latest, so that both entries don't end up naming the same
  // one.
  if (i != lastSlot_) {
    prevSlot_ = lastSlot_;
    lastSlot_ = i;
  }
  return &slots_[i];
}

bool ByteSource::Read(uint64_t off, void* dst, size_t n) const {
  // Compared by subtraction because off + n could wrap around. For size 100 and offset 90, n may
  // be at most 10.
  if (off > size_ || n > size_ - off) return false;
  auto* out = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const auto [p, avail] = Run(off);
    if (p == nullptr) return false;
    const size_t take = avail < n ? avail : n;
    std::memcpy(out, p, take);
    out += take;
    off += take;
    n -= take;
  }
  return true;
}

void ByteSource::ReadPadded(uint64_t off, void* dst, size_t n) const {
  auto* out = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const auto [p, avail] = Run(off);
    if (p == nullptr) break;
    const size_t take = avail < n ? avail : n;
    std::memcpy(out, p, take);
    out += take;
    off += take;
    n -= take;
  }
  // `n` is now the part not copied, which is 0 after a full read.
  std::memset(out, 0, n);
}

// Appends without clearing `out`, and what was appended stays there on false. The NUL counts
// towards `max` but is not stored: "abc" and its NUL give true with max 4, but false with max 3,
// though `out` gains "abc" both times.
bool ByteSource::ReadCString(uint64_t off, std::string& out, uint64_t max) const {
  while (max > 0) {
    auto [p, avail] = Run(off);
    if (p == nullptr) return false;
    if (avail > max) avail = static_cast<size_t>(max);
    if (const void* nul = std::memchr(p, 0, avail)) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(static_cast<const unsigned char*>(nul) - p));
      return true;
    }
    out.append(reinterpret_cast<const char*>(p), avail);
    off += avail;
    max -= avail;
  }
  return false;
}

}  // namespace ostrin::pe
