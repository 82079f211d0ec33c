/*
 * Turns the kernel's mount table into the list of volumes to offer. ReadVolumes drives it:
 * ParseMountInfo splits the text into entries, ReadLabels maps resolved device paths to labels,
 * and BrowsableVolumes filters the entries and joins the two by device path. VolumeRootOf and
 * VolumeText then work on the finished list. Nothing is kept between calls, and read failures lead
 * to fewer volumes or labels rather than an error.
 */
#include "app/Volumes.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ostrin {

namespace {

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string DecodeOctalEscapes(std::string_view s) {
  const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash with three octal digits after it is decoded: "\040" gives 0 * 64 + 4 * 8 +
    // 0 = 32, a space. Anything else, and a value over 255 such as "\777", is kept as written.
    if (s[i] == '\\' && i + 3 < s.size() && isOct(s[i + 1]) && isOct(s[i + 2]) && isOct(s[i + 3])) {
      const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The fields are views into `line`, which must outlive them. A run of spaces counts as one
// separator, so no field is empty.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// True when `path` is `folder` or lies below it.
bool IsAtOrUnder(std::string_view path, std::string_view folder) {
  // The root needs its own case: it already ends in the slash that the last test looks for after
  // the folder's name.
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (!path.starts_with(folder)) return false;
  // The slash keeps "/running" from counting as below "/run". The size test comes first, so the
  // index stays within `path`.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

// Matched against the whole type, so other "fuse." types still pass. Keep the count equal to the
// names: spare places would be empty strings and match an empty type.
constexpr std::array<std::string_view, 26> kPseudoTypes{
    "autofs", "binfmt_misc", "bpf",      "cgroup",          "cgroup2",     "configfs",  "debugfs",
    "devpts", "devtmpfs",    "efivarfs", "fusectl",         "hugetlbfs",   "mqueue",    "nsfs",
    "proc",   "pstore",      "ramfs",    "rpc_pipefs",      "securityfs",  "selinuxfs", "squashfs",
    "sysfs",  "tmpfs",       "tracefs",  "fuse.gvfsd-fuse", "fuse.portal",
};

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> f = SplitFields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // In "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" the dash is field 6, the earliest place
    // allowed, and the type and source must follow it. Optional fields only push it further right.
    if (f.size() < 5 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    // Escapes are decoded after the split, or a space in a mount point would cut it in two.
    entries.push_back({DecodeOctalEscapes(f[4]), DecodeOctalEscapes(dash[1]), DecodeOctalEscapes(dash[2])});
  }
  return entries;
}

bool IsBrowsable(const MountEntry& entry) {
  const std::string_view mp = entry.mountPoint;
  // Comes before the type test, so a root on tmpfs or squashfs is kept too.
  if (mp == "/") return true;
  if (mp.empty() || mp[0] != '/') return false;
  if (std::find(kPseudoTypes.begin(), kPseudoTypes.end(), entry.fsType) != kPseudoTypes.end()) return false;
  for (std::string_view system : {"/proc", "/sys", "/dev", "/etc"})
    if (IsAtOrUnder(mp, system)) return false;
  // Keeps "/run/media/me/USB" but drops "/run/user/1000".
  return !IsAtOrUnder(mp, "/run") || IsAtOrUnder(mp, "/run/media");
}

std::string DecodeUdevName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    // "\x20" becomes 2 * 16 + 0 = 32, a space; an incomplete escape is copied as it stands.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
        hex(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3])));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ReadLabels(const std::string& byLabelFolder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> labels;
  std::error_code ec;
  // The error_code forms do not throw on a file system error; one while walking ends the loop with
  // the labels read so far.
  for (fs::directory_iterator it(byLabelFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // A link that does not resolve is skipped through its own error code, so the walk goes on.
    const fs::path device = fs::canonical(it->path(), ec2);
    if (!ec2) labels[device.string()] = DecodeUdevName(it->path().filename().string());
  }
  return labels;
}

std::vector<Volume> BrowsableVolumes(const std::vector<MountEntry>& entries,
                                     const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> byMountPoint;  // mount point -> label
  for (const MountEntry& e : entries) {
    if (!IsBrowsable(e)) continue;
    std::string label;
    if (e.source.starts_with("/dev/")) {
      std::error_code ec;
      // ReadLabels keys its map by resolved paths, so a source that is itself a link has to be
      // resolved before the lookup.
      std::string device = std::filesystem::weakly_canonical(e.source, ec).string();
      if (ec) device = e.source;
      if (const auto it = labels.find(device); it != labels.end()) label = it->second;
    }
    // Assigned even when the label is empty, so a later mount does not inherit the label of the
    // one it hides.
    byMountPoint[e.mountPoint] = label;
  }
  byMountPoint.try_emplace("/", std::string());
  std::vector<Volume> volumes;
  volumes.reserve(byMountPoint.size());
  for (auto& [mountPoint, label] : byMountPoint) volumes.push_back({mountPoint, label});
  return volumes;
}

std::vector<Volume> ReadVolumes() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  // If the table cannot be opened the text stays empty, and the list is just "/".
  if (in) text << in.rdbuf();
  return BrowsableVolumes(ParseMountInfo(text.str()), ReadLabels("/dev/disk/by-label"));
}

std::string VolumeRootOf(const std::vector<Volume>& volumes, std::string_view path) {
  // With "/" and "/home" mounted, "/home/me" gives "/home". `best` views strings owned by
  // `volumes` and is copied on return.
  std::string_view best = "/";
  for (const Volume& v : volumes)
    if (v.mountPoint.size() > best.size() && IsAtOrUnder(path, v.mountPoint)) best = v.mountPoint;
  return std::string(best);
}

std::string VolumeText(const Volume& volume) {
  if (volume.label.empty()) return volume.mountPoint;
  return volume.mountPoint + " [" + volume.label + "]";
}

}  // namespace ostrin
