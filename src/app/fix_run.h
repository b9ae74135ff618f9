#pragma once
// `capsleuth --fix /dev/sdb`: the device probed (its data is given up), one
// partition of the real capacity with a file system on it, and the proof:
// the file-level test on that file system, mounted where nobody else looks.

#include "app/args.h"
#include "app/driver.h"
#include "app/probe_run.h"

namespace capsleuth {

/// The whole fix of the block device `args.file_path`; returns the exit
/// status: 0 only when the new partition proved GENUINE.
int run_fix(const Args& args, const Phases& phases, const ProbeRunSystem& system = {});

}  // namespace capsleuth
