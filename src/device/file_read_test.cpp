#include "device/file_read.h"

#include <gtest/gtest.h>
#include <linux/magic.h>

namespace capsleuth {
namespace {

// A FUSE daemon that does not answer an O_DIRECT read holds the process for good.
TEST(DirectReads, NeverOnFuse) {
  EXPECT_FALSE(direct_reads_interruptible(FUSE_SUPER_MAGIC));
  EXPECT_TRUE(direct_reads_interruptible(EXT4_SUPER_MAGIC));
  EXPECT_TRUE(direct_reads_interruptible(MSDOS_SUPER_MAGIC));
  EXPECT_TRUE(direct_reads_interruptible(TMPFS_MAGIC));
}

}  // namespace
}  // namespace capsleuth
