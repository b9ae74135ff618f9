#pragma once
// The file systems a drive made usable can be given, and what each accepts:
// its name for mount(2) and mkfs, its label rules, its smallest size.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace capsleuth {

enum class FsKind { Vfat, Exfat, Ext4 };

/// The kernel's name of the file system: "vfat", "exfat", "ext4".
std::string_view fs_name(FsKind kind);

/// The kind a user names: "vfat" (also "fat32" and "fat"), "exfat", "ext4",
/// in any case; nullopt for anything else.
std::optional<FsKind> parse_fs(std::string_view name);

/// exFAT above 32 GiB, FAT32 at or below.
FsKind default_fs(std::uint64_t partition_bytes);

/// Whether `label` suits the file system (an empty label always does): vfat
/// at most 11 bytes of printable ASCII without * ? . , ; : / \ | + = < > [ ] ";
/// exfat at most 11 characters (UTF-16 units) of UTF-8, what mkfs.exfat takes; ext4 at most 16 bytes;
/// none with a control character. InvalidInput with the limit in its text.
Result<void> check_fs_label(FsKind kind, std::string_view label);

/// The smallest partition mkfs makes the file system on, a block device of
/// 512-byte sectors (measured with dosfstools 4.2, exfatprogs 1.2, e2fsprogs
/// 1.47; an ext4 this small has no room for a journal).
std::uint64_t min_partition_bytes(FsKind kind);

/// The smallest partition that holds a FAT32 with as many clusters as one
/// needs (mkfs.vfat -F 32 warns below it: measured with dosfstools 4.2 and
/// 512-byte sectors); below it mkfs.vfat chooses FAT12 or FAT16.
inline constexpr std::uint64_t FAT32_MIN_BYTES = 33296 * 1024ull;

}  // namespace capsleuth
