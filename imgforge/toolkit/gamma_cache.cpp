// Stand-in for the gamma-table cache of the tiled tone curves: the start and stop call it
// already, and it holds nothing until the tile curves fill it.
#include "toolkit/status.h"

namespace imgforge::toolkit {

void gamma_cache_start(int) {}
void gamma_cache_release() {}

}  // namespace imgforge::toolkit
