// Shared by the colormap operations and the fast converter (fastspace, maps, tomap, unmap):
// the owner of a colormap record.
#pragma once

#include <memory>

#include "qeng_colormap.h"

namespace imgforge::colour_ops {

struct ColormapFree {
    void operator()(QEngColormap* c) const noexcept {
        if (c != nullptr && c->free != nullptr) c->free(c);
    }
};
using ColormapPtr = std::unique_ptr<QEngColormap, ColormapFree>;

}  // namespace imgforge::colour_ops
