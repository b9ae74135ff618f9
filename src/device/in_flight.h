#pragma once
// Which request to a block device is waiting for it. A read or write of a
// hung block device holds the thread in the kernel, where no signal reaches
// it, not even SIGKILL: a second Ctrl-C then cannot end the process at once,
// and says so instead of promising it. (A buffered request to a FUSE file
// system is no such case: FUSE gives up a request at a fatal signal.)

#include <cstdint>

namespace capsleuth {

/// CLOCK_MONOTONIC in nanoseconds, never 0. Async-signal-safe.
std::int64_t monotonic_nanoseconds();

/// Marks a request to the drive as in flight for its lifetime. The oldest
/// mark counts: one taken while another is in flight (another thread) does
/// not hide how long that one has waited.
class RequestInFlight {
 public:
  RequestInFlight();
  ~RequestInFlight();
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

 private:
  std::int64_t since_;  // 0 when another mark was in place
};

/// Since when (monotonic_nanoseconds) the request in flight has waited; 0
/// when none is. Async-signal-safe: read by the stop signal's handler.
std::int64_t request_in_flight_since();

}  // namespace capsleuth
