#pragma once

#include <string>

#include "common/error.h"

namespace capsleuth {

/// Deletes every test file of `file_path`; one failure does not stop the
/// others. Fails with Other "Failed to delete some files" after printing each
/// failure on stderr.
Result<void> cleanup_test_files(const std::string& file_path, bool styled);

}  // namespace capsleuth
