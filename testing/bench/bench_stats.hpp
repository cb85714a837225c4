// Figures the benchmark programs print.
#pragma once

#include <algorithm>
#include <vector>

namespace zelk::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace zelk::bench
