// Colormaps inside the engine (core/colour/colormap.cpp).
#pragma once

#include "qeng_colormap.h"
#include "qeng_hdrmgr.h"

namespace imgforge::colour {

// QEngLoadColormap with memory running out told apart: 1 with *result a new colormap, 0
// for null arguments, another photometry code or a "map" that does not generate, -1 when
// memory runs out (*result null but on 1).
int load_colormap(QEngHeaderStruct* header, QEngColormap** result);

}  // namespace imgforge::colour
