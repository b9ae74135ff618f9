// The results of a 2 TB run: a speed profile of one sample per 64 MiB in each
// phase, the JSON document and the SVG plot made from it. Prints the sample
// count, the memory the profiles hold, the sizes of both documents and the
// time to make them.
#include <chrono>
#include <cstdio>
#include <random>

#include "results/json_report.h"
#include "results/plot.h"

using namespace capsleuth;

namespace {

// A drive that writes at about 30 MiB/s and slows to 5 MiB/s past 1.6 TB,
// reads at about 90 MiB/s, and loses the data past 1 TB.
PhaseProfile phase(std::uint64_t total, bool reads, std::mt19937_64& random) {
  PhaseProfile p;
  p.ran = true;
  std::normal_distribution<double> jitter(1.0, 0.05);
  for (std::uint64_t at = 0; at < total; at += PROFILE_INTERVAL) {
    SpeedSample s{.position = at, .bytes = std::min(PROFILE_INTERVAL, total - at)};
    const double rate = reads ? 90.0 : (at > 1'600'000'000'000ULL ? 5.0 : 30.0);
    s.seconds = static_cast<double>(s.bytes) / 1048576.0 / (rate * jitter(random));
    if (reads && at >= 1'000'000'000'000ULL) s.damaged_blocks = s.bytes / 65536;
    p.bytes += s.bytes;
    p.seconds += s.seconds;
    p.samples.push_back(s);
  }
  return p;
}

}  // namespace

int main() {
  constexpr std::uint64_t TOTAL = 2'000'000'000'000ULL;
  std::mt19937_64 random(1);
  RunRecord record;
  record.command_line = {"capsleuth", "/media/usb", "--json", "results.json"};
  record.target_dir = "/media/usb";
  record.file_path = "/media/usb/testfile.dat";
  record.write = phase(TOTAL, false, random);
  record.read = phase(TOTAL, true, random);
  VerifyStats stats;
  stats.total_blocks = TOTAL / 65536;
  stats.unique_blocks = 1'000'000'000'000ULL / 65536;
  stats.duplicate_blocks = stats.total_blocks - stats.unique_blocks;
  stats.fraud_level = FraudLevel::SevereFraud;
  stats.estimated_real_capacity = 1'000'000'000'000ULL;
  record.verdict = stats;
  record.outcome = Outcome::Fraud;

  const auto t0 = std::chrono::steady_clock::now();
  const std::string json = results_json(record);
  const auto t1 = std::chrono::steady_clock::now();
  const std::string svg = render_plot(record);
  const auto t2 = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("samples a phase: %zu\n", record.write.samples.size());
  std::printf("profile memory, both phases: %.1f KiB\n",
              static_cast<double>(2 * record.write.samples.size() * sizeof(SpeedSample)) / 1024);
  std::printf("JSON: %.1f KiB in %.1f ms\n", static_cast<double>(json.size()) / 1024, ms(t1 - t0));
  std::printf("SVG: %.1f KiB in %.1f ms\n", static_cast<double>(svg.size()) / 1024, ms(t2 - t1));
}
