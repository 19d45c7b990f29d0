// The rules of the highlighted-colour analysis that do not need its graphs: the reduction
// factor, the hue candidates of a histogram, the hue range searched for a candidate and the
// merging of regions.
#pragma once

#include <cstdint>
#include <vector>

namespace imgforge::toolkit::analysis::hlc {

struct Candidate {
    const char* name;
    int hue;
    long long count;
};

struct Region {
    const char* name;
    int x, y, width, height;
    int hue;
    long long mass;
};

// The factor that brings a dimension near 512: 1 below 512, else the smallest power of two
// at least dimension / 512, and at least 2.
int reduction(std::uint32_t dimension);

// Every named hue whose bin of the 256-bin histogram holds at least 100 pixels, the most
// frequent first.
std::vector<Candidate> candidates(const std::int32_t* histogram);

// The hue range searched for a candidate: the yellow, cyan and magenta pairs as one.
void hue_range(int hue, int& lo, int& hi);

// The largest first; a region absorbs every later one of a hue within 17 steps around the
// circle whose window overlaps its own.
void merge(std::vector<Region>& regions);

}  // namespace imgforge::toolkit::analysis::hlc
