#pragma once
// Reading the kernel's description of block devices: small files of sysfs
// and the mount table, with the tree's root as a parameter so tests can hand
// in a fake one. Best effort: what cannot be read is absent.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace capsleuth {

/// Up to `limit` bytes of a file; nullopt when it cannot be opened or read.
/// Opened with O_NONBLOCK: a FIFO standing in a fake tree must not stall the run.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

/// An attribute of a sysfs directory: cut to 128 bytes, trimmed, control
/// characters replaced and made valid UTF-8; nullopt when absent or blank.
std::optional<std::string> sysfs_attribute(const std::filesystem::path& dir, std::string_view name);

/// Whether `path` exists (errors count as no).
bool present(const std::filesystem::path& path);

/// The USB device a block device hangs from: the nearest directory above its
/// `device` that has an idVendor, looked for no higher than <root>/devices.
/// Only the nearest one counts: the hubs above it have serials of their own.
std::optional<std::filesystem::path> usb_device_of(const std::filesystem::path& device,
                                                   const std::filesystem::path& sysfs_root);

/// The sysfs directory of block device MAJ:MIN ("8:17") in the tree at `sysfs_root`.
std::optional<std::filesystem::path> block_node(const std::string& dev_numbers,
                                                const std::filesystem::path& sysfs_root);

/// The whole disk of block device MAJ:MIN: the device's own directory, or
/// its parent for a partition.
std::optional<std::filesystem::path> disk_of(const std::string& dev_numbers,
                                             const std::filesystem::path& sysfs_root);

/// The device file of the disk whose sysfs directory is `disk`: "/dev/" and
/// the directory's name ("/dev/sdb"; a "!" in the name stands for "/").
/// nullopt for a disk made of others (device-mapper, RAID: its `slaves`
/// lists them), whose device file names no one drive.
std::optional<std::string> disk_node(const std::filesystem::path& disk);

/// What a disk tells of itself.
struct DiskStrings {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> usb_id;  // "idVendor:idProduct" of its USB device
};

/// Vendor and model from the SCSI layer (USB sticks, card readers) or the
/// MMC card's name; the serial from the card or the NVMe controller, else
/// from the USB device, which also stands in for a missing vendor or model.
DiskStrings describe_disk(const std::filesystem::path& disk, const std::filesystem::path& sysfs_root);

}  // namespace capsleuth
