// The drive list's volumes: reading mountinfo, leaving out what is not a
// user's volume, labels from udev, and which volume holds a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/Volumes.h"
#include "support/test_files.h"

using namespace ostrin;
using ostrintest::TempDir;
namespace fs = std::filesystem;

namespace {

// The number of optional fields varies, so the type and source can only be found by counting from
// the dash. The mount point is counted from the start of the line instead.
TEST(ParseMountInfo, ReadsMountPointTypeAndSourceAndDecodesEscapes) {
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      // Optional fields before the dash, a space written as \040.
      "61 27 8:17 / /media/ann/My\\040Stick rw,nosuid shared:12 master:3 - vfat /dev/sdb1 rw,uid=1000\n"
      "62 27 8:18 /@home /home rw - btrfs /dev/sda2 rw\n"
      // Too few fields, no dash: skipped.
      "garbage line\n"
      "63 27 0:50 / /x rw\n"
      "\n"
      "64 27 0:51 / /srv/a\\134b rw - nfs4 host:/export rw";  // no newline at the end
  const std::vector<MountEntry> e = ParseMountInfo(text);
  // Seven lines go in and four entries come out: the garbage line, the line without a dash and the
  // empty line give none. The check is fatal because the lines below index up to e[3].
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].mountPoint, "/");
  EXPECT_EQ(e[0].fsType, "ext4");
  EXPECT_EQ(e[0].source, "/dev/vda");
  // The escape is a backslash and three octal digits: 040 is 32, a space.
  EXPECT_EQ(e[1].mountPoint, "/media/ann/My Stick");
  EXPECT_EQ(e[1].fsType, "vfat");
  EXPECT_EQ(e[1].source, "/dev/sdb1");
  // The field before the mount point, /@home, is the mounted folder inside the file system and
  // must not be taken for it.
  EXPECT_EQ(e[2].mountPoint, "/home");
  // Octal 134 is 92, a backslash. This entry also shows that a last line without a newline is
  // still read.
  EXPECT_EQ(e[3].mountPoint, "/srv/a\\b");
  EXPECT_EQ(e[3].source, "host:/export");
}

struct BrowsableCase {
  const char* mountPoint;
  const char* fsType;
  bool browsable;
};

class IsBrowsableTest : public ::testing::TestWithParam<BrowsableCase> {};

TEST_P(IsBrowsableTest, Decides) {
  const BrowsableCase& c = GetParam();
  // The source is the same in each case, so the differing answers come from mount point and type
  // alone.
  EXPECT_EQ(IsBrowsable({c.mountPoint, c.fsType, "src"}), c.browsable) << c.mountPoint << " " << c.fsType;
}

// The root counts whatever its type, so tmpfs is accepted at / and refused at /tmp. Likewise
// /run/media is let through although /run/secrets is not, so a rule for /run needs that exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsBrowsableTest,
    ::testing::Values(BrowsableCase{"/", "overlay", true}, BrowsableCase{"/", "tmpfs", true},
                      BrowsableCase{"/home", "ext4", true}, BrowsableCase{"/media/ann/STICK", "vfat", true},
                      BrowsableCase{"/run/media/ann/STICK", "exfat", true}, BrowsableCase{"/mnt/nas", "nfs4", true},
                      BrowsableCase{"/mnt/box", "fuse.sshfs", true},
                      // Kernel and runtime file systems.
                      BrowsableCase{"/proc", "proc", false}, BrowsableCase{"/sys/fs/cgroup", "cgroup2", false},
                      BrowsableCase{"/tmp", "tmpfs", false}, BrowsableCase{"/snap/core/1", "squashfs", false},
                      BrowsableCase{"/run/user/1000/gvfs", "fuse.gvfsd-fuse", false},
                      // Real file systems in system places: single files bound into a container.
                      BrowsableCase{"/etc/hosts", "ext4", false}, BrowsableCase{"/dev/shm", "ext4", false},
                      BrowsableCase{"/run/secrets", "ext4", false},
                      // Only whole path components count.
                      BrowsableCase{"/etcetera", "ext4", true}, BrowsableCase{"/runner", "ext4", true},
                      BrowsableCase{"relative", "ext4", false}));

// An escape takes exactly two hex digits: in a\x2fb the 2f becomes a slash and the b stays, though
// it is a hex digit too. Malformed or cut escapes stay as written.
TEST(DecodeUdevName, DecodesHexEscapesOnly) {
  EXPECT_EQ(DecodeUdevName("My\\x20Disk"), "My Disk");
  EXPECT_EQ(DecodeUdevName("a\\x2fb"), "a/b");
  EXPECT_EQ(DecodeUdevName("plain"), "plain");
  EXPECT_EQ(DecodeUdevName("bad\\xZZ"), "bad\\xZZ");
  EXPECT_EQ(DecodeUdevName("cut\\x2"), "cut\\x2");
}

TEST(ReadLabels, MapsTheResolvedDeviceToTheDecodedLabel) {
  TempDir dir;
  fs::create_directories(dir.path() / "dev");
  std::ofstream(dir.path() / "dev/sdb1");
  std::ofstream(dir.path() / "dev/sda2");
  fs::create_directories(dir.path() / "by-label");
  // The link's name holds a literal backslash and x20, the form udev gives a space. Its target is
  // relative and resolves from the by-label folder.
  fs::create_symlink("../dev/sdb1", dir.path() / "by-label/My\\x20Stick");
  fs::create_symlink("../dev/sda2", dir.path() / "by-label/DATA");
  // A link whose device is gone gives no entry, and the labels beside it are still read.
  fs::create_symlink("../dev/missing", dir.path() / "by-label/GONE");
  const auto labels = ReadLabels((dir.path() / "by-label").string());
  // The map's keys are resolved paths, so the expected ones must be canonical too in case the
  // temporary folder is reached through a link.
  const std::string devices = fs::canonical(dir.path() / "dev").string();
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{devices + "/sda2", "DATA"}, {devices + "/sdb1", "My Stick"}}));
  EXPECT_TRUE(ReadLabels((dir.path() / "nowhere").string()).empty());
}

TEST(BrowsableVolumes, OnePerMountPointSortedWithLabelsAndAlwaysTheRoot) {
  // /dev/null and /dev/zero stand in for disks because they exist on any Linux machine. No entry
  // names the root, yet it must come out first.
  const std::vector<MountEntry> entries{
      {"/media/b", "vfat", "/dev/null"}, {"/proc", "proc", "proc"},  // left out
      {"/media/a", "ext4", "/dev/sdz9"},                             // a device without a label
      {"/media/b", "ext4", "/dev/zero"},                             // mounted over the first /media/b
      {"/mnt/nas", "nfs4", "ZERO"},                                  // not a device: never labelled
  };
  // The key ZERO equals the source of /mnt/nas, so a plain lookup would label that volume "no".
  // Its expected empty label shows that such a source is not looked up.
  const std::map<std::string, std::string> labels{{"/dev/null", "NULL"}, {"/dev/zero", "ZERO"}, {"ZERO", "no"}};
  const std::vector<Volume> v = BrowsableVolumes(entries, labels);
  // Five entries lose /proc, merge the two for /media/b and gain the root: 5 - 1 - 1 + 1 = 4.
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].mountPoint, "/");
  EXPECT_EQ(v[0].label, "");
  EXPECT_EQ(v[1].mountPoint, "/media/a");
  EXPECT_EQ(v[1].label, "");
  EXPECT_EQ(v[2].mountPoint, "/media/b");
  EXPECT_EQ(v[2].label, "ZERO");
  EXPECT_EQ(v[3].mountPoint, "/mnt/nas");
  EXPECT_EQ(v[3].label, "");
}

TEST(ReadVolumes, HoldsTheRootOfThisMachine) {
  const std::vector<Volume> v = ReadVolumes();
  ASSERT_FALSE(v.empty());
  // The test runs on the real mount table, so it checks only what holds on any machine. "/" is a
  // prefix of every absolute path and therefore sorts first.
  EXPECT_EQ(v.front().mountPoint, "/");
  EXPECT_TRUE(
      std::is_sorted(v.begin(), v.end(), [](const Volume& a, const Volume& b) { return a.mountPoint < b.mountPoint; }));
}

// A bare prefix is not enough: /home/ann/usbx starts with /home/ann/usb but belongs to /home, and
// /homer belongs to the root.
TEST(VolumeRootOf, TheLongestMountPointThatIsAnAncestor) {
  const std::vector<Volume> v{{"/", ""}, {"/home", ""}, {"/home/ann/usb", "USB"}, {"/media", ""}};
  const struct {
    const char* path;
    const char* root;
  } cases[] = {
      {"/", "/"},
      {"/usr/lib", "/"},
      {"/home", "/home"},
      {"/home/ann", "/home"},
      {"/home/ann/usb", "/home/ann/usb"},
      {"/home/ann/usb/x/y", "/home/ann/usb"},
      {"/home/ann/usbx", "/home"},
      {"/homer", "/"},
      {"/media/x", "/media"},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeRootOf(v, c.path), c.root) << c.path;
  // With no volumes at all the answer is still the root.
  EXPECT_EQ(VolumeRootOf({}, "/anything"), "/");
}

// An empty label leaves out the brackets and the space before them.
TEST(VolumeText, MountPointAndLabelInBrackets) {
  EXPECT_EQ(VolumeText({"/", ""}), "/");
  EXPECT_EQ(VolumeText({"/media/ann/STICK", "My Stick"}), "/media/ann/STICK [My Stick]");
}

}  // namespace
