#pragma once
// One row of the table `make bench` prints: a figure beside its floor or
// peer, measured in the same interleaved run, their ratio and the goal.
// scripts/run-bench.sh gathers the rows of every benchmark into one table;
// every other line a benchmark prints is shown as a note under it.

#include <algorithm>
#include <cstdio>
#include <vector>

namespace rilo::bench {

enum class Better { Lower, Higher };

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline void row(const char* what, double figure, const char* peer_name, double peer, const char* unit, Better better,
                double goal) {
  double ratio = peer > 0 ? figure / peer : 0;
  bool met = better == Better::Lower ? ratio <= goal : ratio >= goal;
  std::printf("row\t%s\t%.3f\t%s\t%.3f\t%s\t%.2f\t%s %.2f\t%s\n", what, figure, peer_name, peer, unit, ratio,
              better == Better::Lower ? "<=" : ">=", goal, met ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace rilo::bench
