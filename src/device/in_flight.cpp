/*
 * Keeps one lock-free global timestamp, claimed by a mark that finds it 0 and cleared by that same
 * mark, so that a signal handler can read it.
 */
#include "device/in_flight.h"

#include <time.h>

#include <atomic>

namespace capsleuth {

namespace {

std::atomic<std::int64_t> g_since{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

}  // namespace

std::int64_t monotonic_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The added 1 keeps a clock reading of 0 from looking like a free slot.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + 1;
}

RequestInFlight::RequestInFlight() : since_(monotonic_nanoseconds()) {
  std::int64_t none = 0;
  // Losing the exchange leaves 0 here, which tells the destructor to leave the other mark alone.
  if (!g_since.compare_exchange_strong(none, since_)) since_ = 0;
}

RequestInFlight::~RequestInFlight() {
  if (since_ != 0) g_since.store(0);
}

std::int64_t request_in_flight_since() { return g_since.load(); }

}  // namespace capsleuth
