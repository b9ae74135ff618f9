/*
 * Writes and reads partition tables through libfdisk and deals with the kernel's view of the
 * result. write_partition_table and read_partition_table each open a context of their own over the
 * caller's descriptor, with a Notes that gathers libfdisk's warnings for error texts. Writing a
 * table does not make the kernel read it: reread_partitions asks for that, announce_partition
 * tells the kernel of a single partition instead, and wait_for_partition polls until the device
 * node is there.
 */
#include "device/partition_table.h"

#include <libfdisk/libfdisk.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "core/text.h"
#include "device/sysfs.h"

namespace capsleuth {

namespace {

namespace fs = std::filesystem;

constexpr unsigned LOOP_DEVICE_MAJOR = 7;

// libfdisk objects are reference counted; these deleters drop the one reference held here, so
// every early return releases what was made so far.
struct ContextUnref {
  void operator()(fdisk_context* c) const { fdisk_unref_context(c); }
};
struct PartitionUnref {
  void operator()(fdisk_partition* p) const { fdisk_unref_partition(p); }
};
struct ParttypeUnref {
  void operator()(fdisk_parttype* t) const { fdisk_unref_parttype(t); }
};
struct TableUnref {
  void operator()(fdisk_table* t) const { fdisk_unref_table(t); }
};
struct IterFree {
  void operator()(fdisk_iter* i) const { fdisk_free_iter(i); }
};
using Context = std::unique_ptr<fdisk_context, ContextUnref>;
using Partition = std::unique_ptr<fdisk_partition, PartitionUnref>;
using Parttype = std::unique_ptr<fdisk_parttype, ParttypeUnref>;
using Table = std::unique_ptr<fdisk_table, TableUnref>;
using Iter = std::unique_ptr<fdisk_iter, IterFree>;

// What libfdisk would have printed; the last warning explains a failure.
struct Notes {
  // Each warning replaces the one before. on_ask fills this in and fdisk_error appends it in
  // brackets when it is not empty.
  std::string last_warning;
};

// libfdisk prints and asks through this: its messages are kept, not shown,
// and a question (none is expected: every value is set) is refused.
int on_ask(fdisk_context*, fdisk_ask* ask, void* data) {
  // The pointer is the one open_context gave to fdisk_set_ask, so the Notes must live as long as
  // the context can still call back.
  auto* notes = static_cast<Notes*>(data);
  switch (fdisk_ask_get_type(ask)) {
    case FDISK_ASKTYPE_WARN:
    case FDISK_ASKTYPE_WARNX:
      if (const char* text = fdisk_ask_print_get_mesg(ask)) notes->last_warning = text;
      return 0;
    case FDISK_ASKTYPE_INFO: return 0;
    default: return -EINVAL;
  }
}

// A libfdisk failure (a negative errno) as an error about `path`.
Error fdisk_error(std::string_view operation, const std::string& path, int rc, const Notes& notes) {
  // libfdisk returns errno values negated, so -EINVAL is turned back into EINVAL; a result that is
  // not negative carries no errno and gets a general text.
  Error e =
      file_error(operation, path, rc < 0 ? os_error(-rc) : make_error(ErrorKind::Other, "libfdisk failed"));
  if (!notes.last_warning.empty()) e.text += fmt(" ({})", notes.last_warning);
  return e;
}

bool is_block_device(int fd) {
  struct stat st {};
  // A descriptor that fstat cannot examine counts as no block device.
  return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

// A context over `fd`, silent; an image file is read in sectors of `image_sector_size`.
Result<Context> open_context(int fd, const std::string& path, bool read_only, std::uint32_t image_sector_size,
                             Notes* notes) {
  Context cxt(fdisk_new_context());
  if (!cxt) return fail(make_error(ErrorKind::OutOfMemory, "libfdisk could not make a context"));
  int rc = fdisk_set_ask(cxt.get(), on_ask, notes);
  if (rc == 0) rc = fdisk_disable_dialogs(cxt.get(), 1);
  // A block device reports its own sector size, an image file cannot. The size has to be set
  // before the device is assigned, because assigning already reads the sectors and looks for a
  // table.
  if (rc == 0 && !is_block_device(fd))
    rc = fdisk_save_user_sector_size(cxt.get(), image_sector_size, image_sector_size);
  if (rc != 0) return fail(fdisk_error("set up libfdisk for", path, rc, *notes));
  rc = fdisk_assign_device_by_fd(cxt.get(), fd, path.c_str(), read_only ? 1 : 0);
  if (rc != 0) return fail(fdisk_error("open the partition table of", path, rc, *notes));
  return cxt;
}

Result<Parttype> partition_type(fdisk_context* cxt, const std::string& path, LabelKind label,
                                PartitionType type) {
  fdisk_label* lb = fdisk_get_label(cxt, nullptr);
  // The kind of table decides how a type is named: a numeric code for DOS, a GUID string for GPT.
  // A context without a label gives null and ends in the error below.
  Parttype t(lb == nullptr ? nullptr
             : label == LabelKind::Dos
                 ? fdisk_label_get_parttype_from_code(lb, dos_type_code(type))
                 : fdisk_label_get_parttype_from_string(lb, std::string(gpt_type_guid(type)).c_str()));
  if (!t)
    return fail(make_error(ErrorKind::Other, fmt("libfdisk knows no such partition type for {}", path)));
  return t;
}

// The "major:minor" form, such as "8:1", is compared as text with the `dev` attribute in sysfs.
std::string dev_numbers(dev_t rdev) { return fmt("{}:{}", major(rdev), minor(rdev)); }

}  // namespace

Result<void> write_partition_table(int fd, const std::string& path, const PartitionPlan& plan,
                                   PartitionType type) {
  Notes notes;  // outlives the context, which reports to it
  auto opened = open_context(fd, path, false, plan.sector_size, &notes);
  if (!opened) return fail(opened.error());
  fdisk_context* cxt = opened->get();

  const unsigned long sector_size = fdisk_get_sector_size(cxt);
  // The plan counts in sectors, so another sector size would move the partition: start 2048 is 1
  // MiB with 512-byte sectors but 8 MiB with 4096-byte ones.
  if (sector_size != plan.sector_size)
    return fail(make_error(ErrorKind::InvalidInput, fmt("{} has sectors of {} bytes, not the {} planned",
                                                        path, sector_size, plan.sector_size)));
  const std::uint64_t sectors = fdisk_get_nsectors(cxt);
  // first + count is the sector just after the partition and may equal the disk's count: on 1000
  // sectors, first 200 with count 800 fits and 801 does not.
  if (plan.count == 0 || plan.first + plan.count > sectors)
    return fail(
        make_error(ErrorKind::InvalidInput,
                   fmt("the planned partition (sectors {} to {}) does not fit {}, which has {} sectors",
                       plan.first, plan.first + plan.count, path, sectors)));

  // Asks for old signatures on the disk to be wiped when the table is written, so that leftovers
  // of an earlier format are not detected beside the new table.
  int rc = fdisk_enable_wipe(cxt, 1);
  if (rc == 0) rc = fdisk_create_disklabel(cxt, std::string(label_name(plan.label)).c_str());
  if (rc != 0) return fail(fdisk_error("make a new partition table for", path, rc, notes));

  // Must come after the new disklabel is created, since the type is looked up in the context's
  // current label.
  auto parttype = partition_type(cxt, path, plan.label, type);
  if (!parttype) return fail(parttype.error());
  Partition pa(fdisk_new_partition());
  if (!pa) return fail(make_error(ErrorKind::OutOfMemory, "libfdisk could not make a partition"));
  // From here each step runs only while rc is 0, so the first failure skips the rest and is the
  // one reported.
  rc = fdisk_partition_set_start(pa.get(), plan.first);
  if (rc == 0) rc = fdisk_partition_set_size(pa.get(), plan.count);
  if (rc == 0) rc = fdisk_partition_size_explicit(pa.get(), 1);  // as planned, not aligned again
  // libfdisk counts partitions from 0, so this is the one the kernel calls number 1.
  if (rc == 0) rc = fdisk_partition_set_partno(pa.get(), 0);
  if (rc == 0) rc = fdisk_partition_set_type(pa.get(), parttype->get());
  std::size_t partno = 0;
  if (rc == 0) rc = fdisk_add_partition(cxt, pa.get(), &partno);
  // Old signatures at the partition's start would make it look formatted already.
  if (rc == 0) rc = fdisk_wipe_partition(cxt, partno, 1);
  if (rc != 0) return fail(fdisk_error("add the partition to the table of", path, rc, notes));

  // Up to this point the new table exists only in libfdisk's memory; an earlier failure leaves the
  // disk as it was.
  rc = fdisk_write_disklabel(cxt);
  if (rc != 0) return fail(fdisk_error("write the partition table to", path, rc, notes));
  // The writes above went to the page cache: only fsync tells whether they took.
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(file_error("write the partition table to", path, last_os_error()));
  return {};
}

Result<TableContents> read_partition_table(int fd, const std::string& path, std::uint32_t image_sector_size) {
  Notes notes;
  auto opened = open_context(fd, path, true, image_sector_size, &notes);
  if (!opened) return fail(opened.error());
  fdisk_context* cxt = opened->get();
  // No table at all and a table of an unsupported kind are both InvalidData; only the text tells
  // them apart.
  if (fdisk_has_label(cxt) == 0)
    return fail(make_error(ErrorKind::InvalidData, fmt("{} holds no partition table", path)));
  TableContents contents;
  if (fdisk_is_label(cxt, DOS)) {
    contents.label = LabelKind::Dos;
  } else if (fdisk_is_label(cxt, GPT)) {
    contents.label = LabelKind::Gpt;
  } else {
    const char* name = fdisk_label_get_name(fdisk_get_label(cxt, nullptr));
    return fail(make_error(ErrorKind::InvalidData,
                           fmt("{} holds a partition table of another kind: {}", path, name ? name : "?")));
  }

  // Has to start as null: libfdisk then allocates the table itself. It is handed to the owning
  // Table before rc is looked at, so it is released on failure too.
  fdisk_table* raw = nullptr;
  const int rc = fdisk_get_partitions(cxt, &raw);
  Table table(raw);
  if (rc != 0) return fail(fdisk_error("read the partitions of", path, rc, notes));
  Iter iter(fdisk_new_iter(FDISK_ITER_FORWARD));
  if (!iter) return fail(make_error(ErrorKind::OutOfMemory, "libfdisk could not make an iterator"));
  // Only borrowed from the table, which keeps its own reference, so it must not be released here
  // or used after the table is gone.
  fdisk_partition* pa = nullptr;
  while (fdisk_table_next_partition(table.get(), iter.get(), &pa) == 0) {
    // An entry without a start or a size describes no range of sectors and is left out, so an
    // index in the result need not match the partition number.
    if (!fdisk_partition_has_start(pa) || !fdisk_partition_has_size(pa)) continue;
    TableEntry entry{.first = fdisk_partition_get_start(pa), .count = fdisk_partition_get_size(pa)};
    if (const fdisk_parttype* t = fdisk_partition_get_type(pa)) {
      // Just one of the two type fields is filled, the one that belongs to contents.label; the
      // other keeps its default.
      if (contents.label == LabelKind::Dos) {
        entry.dos_type = fdisk_parttype_get_code(t);
      } else if (const char* guid = fdisk_parttype_get_string(t)) {
        entry.gpt_type = guid;
      }
    }
    contents.partitions.push_back(std::move(entry));
  }
  return contents;
}

Result<void> reread_partitions(int fd) {
  if (::ioctl(fd, BLKRRPART) == 0) return {};
  // Saved at once, because the fstat further down may overwrite errno.
  const int code = errno;
  if (code == EBUSY)
    return fail(
        make_error(ErrorKind::ResourceBusy,
                   "the new partition table is written, but the kernel still holds the old partitions "
                   "(one is in use); unplug the drive and plug it in again to have it read the new table"));
  // The same code has two causes with different remedies, so the device's major number picks the
  // text. If fstat fails, the general text is used.
  if (code == EINVAL) {
    struct stat st {};
    const bool loop = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == LOOP_DEVICE_MAJOR;
    return fail(make_error(
        ErrorKind::InvalidInput,
        loop ? "the kernel reads no partitions on this loop device: it was attached without partition "
               "scanning "
               "(attach it with losetup -P)"
             : "the kernel reads no partitions on this device: it is not a whole disk that can hold them"));
  }
  Error e = os_error(code);
  e.text = fmt("the kernel could not read the new partition table: {}", e.text);
  return fail(e);
}

Result<void> announce_partition(int fd, int number, const PartitionPlan& plan) {
  blkpg_partition part{};
  // BLKPG takes bytes, not sectors: first 2048 with 512-byte sectors becomes a start of 1048576.
  part.start = static_cast<long long>(plan.first * plan.sector_size);
  part.length = static_cast<long long>(plan.count * plan.sector_size);
  part.pno = number;
  blkpg_ioctl_arg arg{};
  arg.op = BLKPG_ADD_PARTITION;
  arg.datalen = sizeof part;
  arg.data = &part;
  // EBUSY, the kernel's answer when the number or the range is already taken by a partition it
  // knows, counts as success as well.
  if (::ioctl(fd, BLKPG, &arg) == 0 || errno == EBUSY) return {};
  Error e = last_os_error();
  e.text = fmt("the kernel was not told of the new partition: {}", e.text);
  return fail(e);
}

Result<std::string> wait_for_partition(const std::string& disk_path, int number,
                                       std::chrono::milliseconds timeout, const DeviceTrees& trees) {
  struct stat st {};
  if (::stat(disk_path.c_str(), &st) != 0) return fail(file_error("look at", disk_path, last_os_error()));
  if (!S_ISBLK(st.st_mode))
    return fail(make_error(ErrorKind::InvalidInput, fmt("{} is not a block device", printable(disk_path))));
  // The disk is identified by its numbers rather than its name, so a symbolic link to it works
  // too: stat follows the link.
  const std::string disk_numbers = dev_numbers(st.st_rdev);
  const std::string wanted = std::to_string(number);
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string seen;  // the node's name once the kernel shows the partition
  for (;;) {
    // The kernel lists the partition under its disk at once; udev makes the node a moment later.
    if (const auto disk = block_node(disk_numbers, trees.sysfs_root)) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(*disk, ec)) {
        // Other entries in the disk's directory lack this attribute or hold another number, and
        // are passed over.
        if (sysfs_attribute(entry.path(), "partition") != wanted) continue;
        const auto numbers = sysfs_attribute(entry.path(), "dev");
        if (!numbers) continue;
        // Set before the node is checked, so that a timeout can tell a partition the kernel never
        // showed from one whose node did not come.
        seen = (fs::path(trees.dev_root) / entry.path().filename()).string();
        struct stat node {};
        // The name alone is not enough: a node left from an earlier device may have other numbers,
        // and then the wait goes on.
        if (::stat(seen.c_str(), &node) == 0 && S_ISBLK(node.st_mode) &&
            dev_numbers(node.st_rdev) == *numbers)
          return seen;
      }
    }
    // The deadline is checked after the search, so even a timeout of 0 looks once.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (seen.empty())
    return fail(make_error(ErrorKind::TimedOut, fmt("the kernel shows no partition {} of {} after {} ms",
                                                    number, disk_path, timeout.count())));
  return fail(make_error(ErrorKind::TimedOut,
                         fmt("{} did not appear within {} ms after the kernel read the new partition table",
                             seen, timeout.count())));
}

}  // namespace capsleuth
