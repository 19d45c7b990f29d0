// The blur of the kernel family for the filters built on it (bilateral filter, local
// contrast enhancement), with a caller's work plane so that repeated blurs allocate no
// planes.
#pragma once

#include "qi_filter.h"

namespace imgforge::toolkit {

// Blurs in into out with g; out and scratch are at least in's size and neither is in.
// Throws std::bad_alloc when the recursive form's line state cannot be had: callers run it
// inside the toolkit's guard.
void gaussian_blur(const QiKernelGaussian& g, const QiRealImage& in, QiRealImage& out,
                   QiRealImage& scratch);

}  // namespace imgforge::toolkit
