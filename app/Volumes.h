// The volumes the drive list offers: the mounted file systems that hold
// files a user would browse, read from /proc/self/mountinfo, with the
// labels udev publishes under /dev/disk/by-label. Qt-free.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrin {

// One line of mountinfo, escapes decoded.
struct MountEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// A volume as the drive list shows it.
struct Volume {
  std::string mountPoint;
  std::string label;  // empty when the file system has none
};

// The entries of a mountinfo text (see proc(5)), in file order; lines that
// do not have the fields are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// False for kernel and runtime file systems (proc, sysfs, cgroup, tmpfs,
// squashfs images of snaps and the like) and for mounts under /proc, /sys,
// /dev, /etc and /run other than /run/media, where containers bind single
// files and desktops mount nothing a user browses. The root is always kept.
bool IsBrowsable(const MountEntry& entry);

// Decodes a name as udev escapes it in /dev/disk/by-label ("My\x20Disk").
std::string DecodeUdevName(std::string_view name);

// Device path (resolved) to label, from a folder laid out as
// /dev/disk/by-label. Empty when the folder does not exist.
std::map<std::string, std::string> ReadLabels(const std::string& byLabelFolder);

// The browsable volumes of `entries`, one per mount point (a later mount
// hides an earlier one on the same point), sorted by mount point, each
// with the label of its device from `labels`. Always holds "/".
std::vector<Volume> BrowsableVolumes(const std::vector<MountEntry>& entries,
                                     const std::map<std::string, std::string>& labels);

// The volumes mounted now.
std::vector<Volume> ReadVolumes();

// The mount point of the volume in `volumes` that holds `path`: the longest
// mount point that is `path` or one of its ancestors; "/" when none is.
std::string VolumeRootOf(const std::vector<Volume>& volumes, std::string_view path);

// What the drive list shows for `volume`: its mount point, and its label
// in brackets when it has one.
std::string VolumeText(const Volume& volume);

}  // namespace ostrin
