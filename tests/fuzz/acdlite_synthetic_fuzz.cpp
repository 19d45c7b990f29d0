// The currency detection target of acdlite_fuzz.cpp with the synthetic data loaded (its
// head says what the input holds). Seeds: seeds/acdlite_synthetic, some of acdlite's and
// drawn marks and a note from tests/imgforge/enhance/acd_synthetic.py seeds.
#define ACDLITE_FUZZ_SYNTHETIC 1
#include "acdlite_fuzz.cpp"
