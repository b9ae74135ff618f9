/*
 * Checks the wording of the final error line and the kinds that errno values map to, with expected
 * texts that rely on Linux errno numbers and descriptions.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace capsleuth {
namespace {

TEST(RenderError, TextThenKindForPeople) {
  // The fourth row has the suffix behind a file prefix. The last has an errno but no suffix in its
  // text, so nothing may be cut.
  const std::pair<Error, std::string> cases[] = {
      {make_error(ErrorKind::InvalidData, "USB fraud detected"), "USB fraud detected [InvalidData]"},
      {os_error(EIO), "Input/output error [os error 5, Other]"},
      {os_error(ENOSPC), "No space left on device [os error 28, StorageFull]"},
      {Error{ErrorKind::Other, "Failed to write /m/t_2.dat: Input/output error (os error 5)", EIO},
       "Failed to write /m/t_2.dat: Input/output error [os error 5, Other]"},
      {Error{ErrorKind::NotConnected, "The drive under test is gone", ENODEV},
       "The drive under test is gone [os error 19, NotConnected]"},
  };
  for (const auto& [error, line] : cases) EXPECT_EQ(render_error(error), line);
}

TEST(OsError, KindFromErrno) {
  EXPECT_EQ(os_error(ENOSPC).kind, ErrorKind::StorageFull);
  EXPECT_EQ(os_error(ENOTCONN).kind, ErrorKind::NotConnected);
  EXPECT_EQ(os_error(ENODEV).kind, ErrorKind::NotConnected);
  EXPECT_EQ(os_error(EIO).text, "Input/output error (os error 5)");
}

}  // namespace
}  // namespace capsleuth
