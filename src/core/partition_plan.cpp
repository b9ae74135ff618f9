/*
 * Works out where a single partition may lie so that it covers only sectors that keep their data.
 * plan_partition checks the request, fixes the start at one alignment unit, then lowers an
 * exclusive end step by step: usable sectors, room for the GPT's backup, the place where a
 * wrapping drive would put that backup, and alignment. Only then does it test the size and the
 * reach of an MBR. The remaining functions translate labels and partition types to and from the
 * forms partition tables and users know.
 */
#include "core/partition_plan.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/text.h"
#include "core/units.h"

namespace capsleuth {

namespace {

// An MBR entry holds the start and the length of a partition in 32 bits of sectors.
constexpr std::uint64_t MBR_SECTOR_LIMIT = std::uint64_t{1} << 32;

Error invalid(std::string text) { return make_error(ErrorKind::InvalidInput, std::move(text)); }

double mib(std::uint64_t sectors, std::uint32_t sector_size) { return bytes_to_mib(sectors * sector_size); }

// The sectors a GPT's backup lands on when the drive wraps (sectors that keep
// their data stay where they are and are left out), lowest first.
std::vector<std::uint64_t> backup_landings(const PartitionRequest& r, std::uint64_t tail) {
  std::vector<std::uint64_t> landed;
  // Zero stands for no wrap, and must leave before the remainder below divides by it.
  if (r.wrap_modulus == 0) return landed;
  // The subtraction can't go below zero because the caller has already refused devices of first +
  // tail sectors or fewer. With 4,194,304 sectors, a tail of 33 and a modulus of 1,000,000, the
  // landings are 194,271 to 194,303.
  for (std::uint64_t s = r.device_sectors - tail; s < r.device_sectors; ++s)
    if (s >= r.usable_sectors) landed.push_back(s % r.wrap_modulus);
  // A tail that crosses a multiple of the modulus yields high remainders before low ones; the
  // caller relies on ascending order.
  std::ranges::sort(landed);
  return landed;
}

}  // namespace

// One sector for the header plus the entry array rounded up to whole sectors: 128 entries of 128
// bytes take 1 + 32 = 33 sectors of 512 bytes, or 1 + 4 = 5 of 4096.
std::uint64_t gpt_tail_sectors(std::uint32_t sector_size) {
  return 1 + (GPT_ENTRIES * GPT_ENTRY_SIZE + sector_size - 1) / sector_size;
}

Result<PartitionPlan> plan_partition(const PartitionRequest& r) {
  const std::uint32_t ss = r.sector_size;
  if (ss < 512 || (ss & (ss - 1)) != 0 || PARTITION_ALIGN_BYTES % ss != 0)
    return fail(invalid(fmt("a sector size of {} bytes is not one a partition table can use", ss)));
  if (r.device_sectors == 0) return fail(invalid("the device reports no sectors at all"));
  if (r.usable_sectors > r.device_sectors)
    return fail(invalid(fmt("{} sectors cannot keep their data on a device of {} sectors", r.usable_sectors,
                            r.device_sectors)));

  const std::uint64_t align = PARTITION_ALIGN_BYTES / ss;
  const std::uint64_t min_count = MIN_PARTITION_BYTES / ss;
  const std::uint64_t first = align;
  std::uint64_t end = r.usable_sectors;  // the partition ends before this sector

  bool cut_by_wrap = false;  // the partition ends where a wrapping drive puts the GPT's backup
  if (r.label == LabelKind::Gpt) {
    const std::uint64_t tail = gpt_tail_sectors(ss);
    if (r.device_sectors <= first + tail)
      return fail(invalid(fmt("the device is too small for a GPT: {:.2f} MiB", mib(r.device_sectors, ss))));
    end = std::min(end, r.device_sectors - tail);
    // The primary table: the protective MBR, the header and the entry array.
    const std::uint64_t primary_end = 1 + tail;
    // Landings in the primary table are fatal, those between it and the partition's start hit
    // nothing and are passed over, and the first one at or past the start is the lowest that
    // matters, so the loop can stop there.
    for (const std::uint64_t landing : backup_landings(r, tail)) {
      if (landing < primary_end)
        return fail(invalid(
            "on this drive the GPT's backup, written to the end that the drive does not have, would land on "
            "the primary GPT at its start; use --label dos"));
      if (landing >= first) {
        // Compared before end is lowered, so the flag is set only if the wrap is what shortens the
        // partition; it selects the error message below.
        cut_by_wrap = landing < end;
        end = std::min(end, landing);
        break;
      }
    }
  }

  // Rounds down: an end of 194,271 with 2048 sectors per unit becomes 192,512, and the count
  // 190,464.
  const std::uint64_t aligned_end = (end / align) * align;
  if (aligned_end < first + min_count && cut_by_wrap)
    return fail(
        invalid(fmt("on this drive the GPT's backup lands {:.2f} MiB from its start, which leaves too "
                    "little room for a partition before it; use --label dos",
                    mib(end, ss))));
  // Adding to first, not subtracting it from aligned_end, keeps the unsigned arithmetic right when
  // the end lies before the start.
  if (aligned_end < first + min_count)
    return fail(
        invalid(fmt("only {:.2f} MiB of the drive keep their data: too little for a partition, "
                    "which starts at 1 MiB and needs at least 1 MiB more",
                    mib(r.usable_sectors, ss))));
  // An end of at most 2^32 also keeps the start and the count within 32 bits, as the start is
  // above zero.
  if (r.label == LabelKind::Dos && aligned_end > MBR_SECTOR_LIMIT)
    return fail(
        invalid(fmt("the {:.2f} GB that keep their data are more than an MBR (dos) partition table "
                    "can reach ({:.2f} GB with sectors of {} bytes); use --label gpt",
                    bytes_to_gb(r.usable_sectors * ss), bytes_to_gb(MBR_SECTOR_LIMIT * ss), ss)));
  return PartitionPlan{.label = r.label, .sector_size = ss, .first = first, .count = aligned_end - first};
}

std::string_view label_name(LabelKind label) { return label == LabelKind::Gpt ? "gpt" : "dos"; }

std::optional<LabelKind> parse_label(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "dos" || lower == "mbr") return LabelKind::Dos;
  if (lower == "gpt") return LabelKind::Gpt;
  return std::nullopt;
}

std::uint8_t dos_type_code(PartitionType type) {
  switch (type) {
    case PartitionType::Fat32: return 0x0c;
    case PartitionType::ExFat: return 0x07;
    case PartitionType::Linux: return 0x83;
  }
  return 0x0c;
}

// FAT32 and exFAT share the basic data GUID, so a GPT entry's type does not tell them apart,
// whereas the MBR codes above do.
std::string_view gpt_type_guid(PartitionType type) {
  switch (type) {
    case PartitionType::Fat32:
    case PartitionType::ExFat: return "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    case PartitionType::Linux: return "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  }
  return "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
}

}  // namespace capsleuth
