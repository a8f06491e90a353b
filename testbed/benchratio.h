// Benchmarks: runs the registered benchmarks, printing the runs as usual and
// then one benchmark's median real time relative to its peer's, both
// measured in the same run.
#pragma once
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

}  // namespace testbed
