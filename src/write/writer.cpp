#include "write/writer.h"

namespace capsleuth {

Result<std::uint64_t> run_write_phase(const std::string&, std::uint64_t, InterruptFlag, bool, double, OutputStyle) {
  return fail(make_error(ErrorKind::Unsupported, "the write phase is not built yet"));
}

}  // namespace capsleuth
