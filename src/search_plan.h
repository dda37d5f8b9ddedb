// What a search needs to know before it visits a cell; made by planSearch()
// in search.cpp, after every check of the inputs.
#ifndef VELTRIM_SEARCH_PLAN_H
#define VELTRIM_SEARCH_PLAN_H

#include <vector>

struct SearchPlan {
  std::vector<int> extents;
  std::vector<int> strides;
  std::vector<int> offsets;
  std::vector<int> lo, hi;
  bool empty = false;
  int N = 0;
  int T = 0;
};

#endif
