/*
 * Compares the device behind an open descriptor with a number noted earlier, and turns a mismatch
 * into an error showing both.
 */
#include "device/same_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/text.h"

namespace capsleuth {

Result<void> check_same_device(int fd, const std::string& path, dev_t checked) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(file_error("look at", printable(path), last_os_error()));
  // st_rdev is the device a node stands for; st_dev would be the file system holding the node.
  if (S_ISBLK(st.st_mode) && st.st_rdev == checked) return {};
  const std::string now =
      S_ISBLK(st.st_mode) ? fmt("{}:{}", major(st.st_rdev), minor(st.st_rdev)) : "no block device";
  return fail(make_error(ErrorKind::InvalidInput,
                         fmt("{} is no longer the device that was checked ({}:{}, now {}): was the drive "
                             "replaced? Nothing more is written to it",
                             printable(path), major(checked), minor(checked), now)));
}

}  // namespace capsleuth
