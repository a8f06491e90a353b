// Benchmarks: runs the registered benchmarks, printing the runs as usual and
// then one benchmark's median real time relative to its peer's, both
// measured in the same run; and the interleaved timing of a figure against
// its peer, printed as the benchmark script's closing "ratio NAME VALUE".
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace testbed {

class MedianRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints "ratio (LABEL): OURS/PEER" once both medians are known.
  MedianRatioReporter(std::string ours, std::string peer, std::string label)
      : ours_(std::move(ours)), peer_(std::move(peer)), label_(std::move(label)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ours = medians_.find(ours_), peer = medians_.find(peer_);
    if (ours != medians_.end() && peer != medians_.end() && peer->second > 0)
      std::printf("ratio (%s): %.2f\n", label_.c_str(), ours->second / peer->second);
  }

 private:
  std::string ours_, peer_, label_;
  std::map<std::string, double> medians_;
};

// The whole of a benchmark program's main().
inline int RunBenchmarksWithRatio(int argc, char** argv, const std::string& ours, const std::string& peer,
                                  const std::string& label) {
  benchmark::Initialize(&argc, argv);
  MedianRatioReporter reporter(ours, peer, label);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// One figure of the benchmark script's closing lines.
inline void PrintRatio(const char* name, double value) {
  std::printf("ratio %s %.2f\n", name, value);
  std::fflush(stdout);
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per call of f over a slice of about sliceMs (at least one call).
template <class F>
double SecondsPerCall(F& f, int sliceMs) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now(), end = start + std::chrono::milliseconds(sliceMs);
  long n = 0;
  for (;;) {
    f();
    ++n;
    auto now = Clock::now();
    if (now >= end) return std::chrono::duration<double>(now - start).count() / double(n);
  }
}

// Callers timed in alternating slices, round after round, so that a change of
// load on the machine moves all of them alike; each one's median seconds per
// call over the rounds.
template <class... F>
std::vector<double> InterleavedMedians(int rounds, int sliceMs, F&... f) {
  std::vector<std::vector<double>> times(sizeof...(F));
  for (int r = 0; r < rounds; ++r) {
    size_t i = 0;
    ((times[i++].push_back(SecondsPerCall(f, sliceMs))), ...);
  }
  std::vector<double> out;
  for (auto& t : times) out.push_back(Median(t));
  return out;
}

// The median over the rounds of (ours' time per call / peer's), the two timed
// in alternating slices.
template <class FO, class FP>
double InterleavedTimeRatio(FO ours, FP peer, int rounds = 21, int sliceMs = 20) {
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double o = SecondsPerCall(ours, sliceMs), p = SecondsPerCall(peer, sliceMs);
    ratios.push_back(p > 0 ? o / p : 0);
  }
  return Median(ratios);
}

}  // namespace testbed
