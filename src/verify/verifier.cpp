#include "verify/verifier.h"

namespace capsleuth {

Result<VerifyStats> run_verification(const std::string&, InterruptFlag, bool) {
  return fail(make_error(ErrorKind::Unsupported, "the verification is not built yet"));
}

}  // namespace capsleuth
