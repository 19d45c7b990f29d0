// The kernel family's parts for the filters built on it (bilateral filter, local contrast
// enhancement): owners of planes and Gaussians, and the blur, which can run in place so
// that repeated blurs allocate no planes.
#pragma once

#include <cstdint>
#include <memory>

#include "qi_filter.h"

namespace imgforge::toolkit {

// Owners of the filters' work objects.
struct PlaneDelete {
    void operator()(QiRealImage* p) const noexcept { QiRealImageDelete(p); }
};
using OwnedPlane = std::unique_ptr<QiRealImage, PlaneDelete>;
struct GaussianDelete {
    void operator()(QiKernelGaussian* g) const noexcept { QiKernelGaussianDelete(g); }
};
using OwnedGaussian = std::unique_ptr<QiKernelGaussian, GaussianDelete>;

// Blurs in into out with g; out may be in. out is at least in's size, and so is scratch,
// which only the finite form uses (the recursive form takes null). Throws std::bad_alloc
// when the recursive form's line state cannot be had: callers run it inside the toolkit's
// guard.
void gaussian_blur(const QiKernelGaussian& g, const QiRealImage& in, QiRealImage& out,
                   QiRealImage* scratch);

// Makes row y of two planes: width samples into a and into b.
using PairRows = void (*)(void* user, uint32_t y, float* a, float* b);

// The recursive blur g (form 1 or more) of the two width × height planes that source makes
// row by row, into a and b: what gaussian_blur gives on each plane made whole first, with
// no plane made whole. a and b are at least width × height. Throws std::bad_alloc as
// gaussian_blur does.
void recursive_blur_pair(const QiKernelGaussian& g, uint32_t width, uint32_t height, PairRows source, void* user,
                         QiRealImage& a, QiRealImage& b);

}  // namespace imgforge::toolkit
