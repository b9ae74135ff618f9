#pragma once
// The figures of a fraud report as the report prints them, computed apart from
// the program, so that end-to-end tests can derive the expected lines from a
// simulated drive's geometry.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace capsleuth::testing {

/// A value with `digits` digits after the point, as printf rounds it.
inline std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

/// Blocks of 64 KiB in GB of 10^9 bytes.
inline double gb(std::uint64_t blocks) { return static_cast<double>(blocks) * 65536 / 1e9; }

/// The count as the report shows it: 999, 1.5K, 1.23M.
inline std::string count_text(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (n >= 1000000) return fixed(v / 1e6, 2) + "M";
  if (n >= 1000) return fixed(v / 1000, 1) + "K";
  return std::to_string(n);
}

/// Blocks that a MAX run writes on an empty drive: all the free space, whole blocks.
inline std::uint64_t max_run_blocks(std::uint64_t free_bytes) { return free_bytes / 65536; }

/// Every line of `lines` stands whole, as a line of its own, in `out`.
inline void expect_lines(const std::string& out, const std::vector<std::string>& lines) {
  const std::string text = "\n" + out;
  for (const auto& line : lines)
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << "missing: " << line;
}

}  // namespace capsleuth::testing
