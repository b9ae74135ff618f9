#include "device/system_disk.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace capsleuth {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

void put(const fs::path& file, std::string_view text) { testing::put_file(file.string(), text); }

// A block device directory with its `dev`, linked from dev/block as the kernel does.
fs::path device_dir(const fs::path& root, const fs::path& dir, unsigned major_number, unsigned minor_number) {
  const std::string numbers = std::to_string(major_number) + ":" + std::to_string(minor_number);
  put(dir / "dev", numbers + "\n");
  fs::create_directories(root / "dev/block");
  fs::create_directory_symlink(fs::relative(dir, root / "dev/block"), root / "dev/block" / numbers);
  return dir;
}

void slave(const fs::path& holder, const fs::path& below) {
  fs::create_directories(holder / "slaves");
  fs::create_directory_symlink(fs::relative(below, holder / "slaves"), holder / "slaves" / below.filename());
}

// Disks sda (sda1..sda3) to sdg (each with partition 1), device-mapper dm-0
// (an LV on sda3) and dm-1 (LUKS in that LV), md0 (RAID1 over sdb1 and
// sdc1), a btrfs over sdd1 and sde1, and loop0 over /images/home.img.
void make_sysfs(const fs::path& root) {
  const fs::path block = root / "devices/virtual/block";
  const fs::path disks = root / "devices/pci0000:00/block";
  for (unsigned i = 0; i < 7; ++i) {
    const std::string name = std::string("sd") + static_cast<char>('a' + i);
    const fs::path disk = device_dir(root, disks / name, 8, 16 * i);
    for (unsigned part = 1; part <= (i == 0 ? 3u : 1u); ++part) {
      const fs::path p = device_dir(root, disk / (name + std::to_string(part)), 8, 16 * i + part);
      put(p / "partition", std::to_string(part) + "\n");
    }
  }
  const fs::path lv = device_dir(root, block / "dm-0", 253, 0);
  slave(lv, disks / "sda/sda3");
  slave(device_dir(root, block / "dm-1", 253, 1), lv);
  const fs::path md = device_dir(root, block / "md0", 9, 0);
  slave(md, disks / "sdb/sdb1");
  slave(md, disks / "sdc/sdc1");
  const fs::path btrfs = root / "fs/btrfs/0b1f2c3d-uuid/devices";
  fs::create_directories(btrfs);
  for (const char* member : {"sdd/sdd1", "sde/sde1"})
    fs::create_directory_symlink(fs::relative(disks / member, btrfs), btrfs / fs::path(member).filename());
  put(device_dir(root, block / "loop0", 7, 0) / "loop/backing_file", "/images/home.img\n");
}

// The whole disks among `devices`, by name.
std::vector<std::string> disk_names(const std::vector<SystemDevice>& devices) {
  std::vector<std::string> names;
  for (const SystemDevice& d : devices)
    if (major(d.device) == 8 && minor(d.device) % 16 == 0)
      names.push_back(std::string("sd") + static_cast<char>('a' + minor(d.device) / 16));
  std::ranges::sort(names);
  return names;
}

PathDevice on(dev_t dev) { return PathDevice{dev, 0, false}; }
PathDevice node(dev_t rdev) { return PathDevice{makedev(0, 6), rdev, true}; }

TEST(SystemDevices, WalkDownToTheWholeDisks) {
  const TempDir tmp;
  const fs::path sys = fs::path(tmp.path()) / "sys";
  make_sysfs(sys);
  struct Layout {
    std::string name;
    std::map<std::string, PathDevice> paths;  // what stat() says
    std::string mountinfo;
    std::string swaps;
    std::vector<std::string> disks;
  };
  const std::string no_swap = "Filename\tType\tSize\tUsed\tPriority\n";
  const std::vector<Layout> layouts = {
      {"plain partition, swap on another disk, /run in memory",
       {{"/", on(makedev(8, 2))}, {"/run", on(makedev(0, 25))}, {"/dev/sdg1", node(makedev(8, 97))}},
       "",
       no_swap + "/dev/sdg1  partition\t1048572\t0\t-2\n",
       {"sda", "sdg"}},
      {"LVM on a partition", {{"/", on(makedev(253, 0))}}, "", no_swap, {"sda"}},
      {"LUKS in LVM", {{"/home", on(makedev(253, 1))}}, "", no_swap, {"sda"}},
      {"md RAID1 over two disks", {{"/", on(makedev(9, 0))}}, "", no_swap, {"sdb", "sdc"}},
      {"btrfs over two devices",
       {{"/", on(makedev(0, 31))}, {"/dev/sdd1", node(makedev(8, 49))}},
       "29 1 0:31 / / rw,relatime - btrfs /dev/sdd1 rw\n",
       no_swap,
       {"sdd", "sde"}},
      {"loop over a file on the root disk",
       {{"/home", on(makedev(7, 0))}, {"/images/home.img", on(makedev(8, 1))}},
       "",
       no_swap,
       {"sda"}},
      {"swap file on the system disk",
       {{"/swap file", on(makedev(8, 33))}},
       "",
       no_swap + "/swap\\040file  file\t1048572\t0\t-2\n",
       {"sdc"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    write_file(tmp / "mountinfo", layout.mountinfo);
    write_file(tmp / "swaps", layout.swaps);
    SystemTree tree{sys, tmp / "mountinfo", tmp / "swaps", [&](const std::string& path) {
                      const auto it = layout.paths.find(path);
                      return it == layout.paths.end() ? std::nullopt : std::optional(it->second);
                    }};
    const std::vector<SystemDevice> system = system_devices({"/", "/usr", "/home", "/run"}, tree);
    EXPECT_EQ(disk_names(system), layout.disks);
  }
}

// The drive's side: a partition leads to its disk, a loop device stops at
// itself, and the first match names the place.
TEST(SystemDevices, FindTheDriveUnderTestAmongThem) {
  const TempDir tmp;
  const fs::path sys = fs::path(tmp.path()) / "sys";
  make_sysfs(sys);
  SystemTree tree{sys, tmp / "none", tmp / "none", [](const std::string&) {
                    return std::optional(PathDevice{makedev(8, 2), 0, false});
                  }};
  const std::vector<SystemDevice> system = {{makedev(8, 0), "/"}, {makedev(8, 2), "/"}};
  const SystemDevice* held =
      find_system_device(block_devices_below(makedev(8, 3), tree, ThroughLoops::no), system);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->place, "/");
  EXPECT_EQ(find_system_device(block_devices_below(makedev(7, 0), tree, ThroughLoops::no), system), nullptr);
  EXPECT_NE(find_system_device(block_devices_below(makedev(7, 0), tree, ThroughLoops::yes), system), nullptr);
  EXPECT_EQ(find_system_device(block_devices_below(makedev(8, 16), tree, ThroughLoops::yes), system),
            nullptr);
  EXPECT_TRUE(block_devices_below(makedev(65, 0), tree, ThroughLoops::yes).empty());
}

}  // namespace
}  // namespace capsleuth
