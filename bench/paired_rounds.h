// Pairs the project's path with its reference in one process: every benchmark iteration is one
// round that runs both sides, in alternate order from round to round, so that load which comes
// and goes on a shared machine falls on both. The figure to read is the median of the rounds'
// ratios; the medians of each side's time come with it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::bench {

/// The value of "--name=VALUE" in the command line, removed from it so that Google Benchmark
/// does not see it; `fallback` when absent.
inline std::string takeTextOption(int& argc, char** argv, std::string_view name,
                                  std::string_view fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int index = 1; index < argc; ++index) {
    if (std::strncmp(argv[index], prefix.c_str(), prefix.size()) != 0) continue;
    std::string value = argv[index] + prefix.size();
    std::copy(argv + index + 1, argv + argc, argv + index);
    --argc;
    return value;
  }
  return std::string(fallback);
}

/// The same for a whole number; exits the program when the value is not one.
inline std::uint64_t takeNumberOption(int& argc, char** argv, std::string_view name,
                                      std::uint64_t fallback) {
  const std::string text = takeTextOption(argc, argv, name, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  const std::uint64_t value = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || text.front() == '-') {
    std::fprintf(stderr, "--%.*s needs a whole number\n", static_cast<int>(name.size()),
                 name.data());
    std::exit(2);
  }
  return value;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

class PairedRounds {
 public:
  /// Runs one round: `project` and `reference` once each, the first of them alternating.
  /// The benchmark's manual time is the project's.
  template <typename Project, typename Reference>
  void round(benchmark::State& state, Project&& project, Reference&& reference) {
    double projectSeconds = 0;
    double referenceSeconds = 0;
    if (project_.size() % 2 == 0) {
      projectSeconds = timed(project);
      referenceSeconds = timed(reference);
    } else {
      referenceSeconds = timed(reference);
      projectSeconds = timed(project);
    }
    record(state, projectSeconds, referenceSeconds);
  }

  /// Records a round whose sides were timed elsewhere (in another process, say), in seconds.
  void record(benchmark::State& state, double projectSeconds, double referenceSeconds) {
    project_.push_back(projectSeconds);
    reference_.push_back(referenceSeconds);
    ratios_.push_back(projectSeconds / referenceSeconds);
    state.SetIterationTime(projectSeconds);
  }

  /// The rounds recorded so far.
  std::size_t rounds() const { return ratios_.size(); }

  /// Sets the counters (times in `unit` seconds, named with `unitName`) and remembers the line
  /// that printSummary() shows for `name`.
  void report(benchmark::State& state, std::string_view name, double unit,
              std::string_view unitName, double target) {
    const double ratio = median(ratios_);
    state.counters["ratio"] = ratio;
    state.counters["project_" + std::string(unitName)] = median(project_) / unit;
    state.counters["reference_" + std::string(unitName)] = median(reference_) / unit;
    state.counters["rounds"] = static_cast<double>(ratios_.size());
    summaries().push_back(std::string(name) + ": ratio " + std::to_string(ratio) + " (target " +
                          std::to_string(target) + ") over " + std::to_string(ratios_.size()) +
                          " paired rounds");
  }

  /// One line per paired benchmark run, after Google Benchmark's own table.
  static void printSummary() {
    for (const auto& line : summaries()) std::printf("%s\n", line.c_str());
  }

 private:
  template <typename Side>
  static double timed(Side& side) {
    const auto start = std::chrono::steady_clock::now();
    side();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  static std::vector<std::string>& summaries() {
    static std::vector<std::string> lines;
    return lines;
  }

  std::vector<double> project_;
  std::vector<double> reference_;
  std::vector<double> ratios_;
};

}  // namespace tavrin::bench
