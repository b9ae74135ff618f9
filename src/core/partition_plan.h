#pragma once
// Where the one partition of a drive made usable lies: inside the sectors
// that keep their data, aligned to 1 MiB, clear of the partition table's own
// sectors (also where a wrapping drive puts them). Pure: no system calls.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace capsleuth {

/// The kind of partition table: an MBR ("dos") or a GUID partition table.
enum class LabelKind { Dos, Gpt };

/// What the partition will hold, which decides its type code: FAT32 is 0x0c
/// (W95 FAT32 LBA) in an MBR, exFAT 0x07; both are "Microsoft basic data" in
/// a GPT. Linux is 0x83, or "Linux filesystem".
enum class PartitionType { Fat32, ExFat, Linux };

/// The drive, as the probe found it, and the table wanted on it.
struct PartitionRequest {
  std::uint64_t device_sectors = 0;  // what the device claims, in sectors
  std::uint32_t sector_size = 512;
  std::uint64_t usable_sectors = 0;  // sectors [0, usable) keep their data: the real capacity
  LabelKind label = LabelKind::Dos;
  std::uint64_t wrap_modulus = 0;  // nonzero: a write to sector s >= usable lands on s mod wrap_modulus
};

/// The one partition, in sectors of `sector_size`: [first, first + count).
struct PartitionPlan {
  LabelKind label = LabelKind::Dos;
  std::uint32_t sector_size = 512;
  std::uint64_t first = 0;  // first sector of the one partition
  std::uint64_t count = 0;  // its length in sectors
};

/// The partition's size in bytes.
constexpr std::uint64_t partition_bytes(const PartitionPlan& plan) { return plan.count * plan.sector_size; }

/// Alignment of the partition's start and end, and its smallest size.
inline constexpr std::uint64_t PARTITION_ALIGN_BYTES = std::uint64_t{1} << 20;
inline constexpr std::uint64_t MIN_PARTITION_BYTES = std::uint64_t{1} << 20;

/// Entries of a GPT and the bytes of each: the array fills 16 KiB.
inline constexpr std::uint64_t GPT_ENTRIES = 128;
inline constexpr std::uint64_t GPT_ENTRY_SIZE = 128;

/// Sectors at the end of the device that a GPT's backup takes: its entry
/// array and, in the very last sector, its header (33 with 512-byte sectors).
std::uint64_t gpt_tail_sectors(std::uint32_t sector_size);

/// The partition of `request`: from 1 MiB to the last 1 MiB boundary at or
/// below the end of the sectors that keep their data, below a GPT's backup
/// and clear of every sector that backup lands on when the drive wraps.
/// InvalidInput, in words for the user, when the geometry makes no sense,
/// when less than 1 MiB would be left, when an MBR cannot reach that far
/// (the text names --label gpt) or when a wrapping drive would put the GPT's
/// backup over its primary table (the text names --label dos).
Result<PartitionPlan> plan_partition(const PartitionRequest& request);

/// "dos" or "gpt".
std::string_view label_name(LabelKind label);

/// "dos" or "mbr" is Dos, "gpt" Gpt, in any case; nullopt otherwise.
std::optional<LabelKind> parse_label(std::string_view text);

/// The MBR type code of a partition that holds `type`: 0x0c, 0x07 or 0x83.
std::uint8_t dos_type_code(PartitionType type);

/// The GPT type GUID of a partition that holds `type`, in upper case.
std::string_view gpt_type_guid(PartitionType type);

}  // namespace capsleuth
