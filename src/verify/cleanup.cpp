#include "verify/cleanup.h"

namespace capsleuth {

Result<void> cleanup_test_files(const std::string&, bool) {
  return fail(make_error(ErrorKind::Unsupported, "the cleanup is not built yet"));
}

}  // namespace capsleuth
