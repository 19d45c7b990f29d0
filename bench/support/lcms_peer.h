// Little CMS 2 as the ICC operations' peer: the 300 dpi A4 colour page from sRGB.icc to
// Ghostscript's default_cmyk.icc, the transform made inside each timed run as ours makes its own.
#pragma once

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdint>
#include <vector>

#include "pages.h"

namespace benchsupport {

inline const char* const srgb_icc = "/usr/share/color/icc/sRGB.icc";
inline const char* const default_cmyk_icc = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// cmsDoTransform over the pixel-interleaved page, or over its planes with lcms2's planar
// formats (as the engine converts scanline-interleaved lines).
inline void lcms2_srgb_to_cmyk(benchmark::State& state, bool planar) {
    const ColourPage& page = a4_colour_page_300dpi();
    std::vector<std::uint8_t> out(std::size_t(page.width) * std::size_t(page.height) * 4);
    for (auto _ : state) {
        cmsHPROFILE in = cmsOpenProfileFromFile(srgb_icc, "r");
        cmsHPROFILE to = cmsOpenProfileFromFile(default_cmyk_icc, "r");
        cmsHTRANSFORM t = cmsCreateTransform(in, planar ? TYPE_RGB_8_PLANAR : TYPE_RGB_8, to,
                                             planar ? TYPE_CMYK_8_PLANAR : TYPE_CMYK_8, INTENT_PERCEPTUAL, 0);
        if (t == nullptr) {
            state.SkipWithError("no transform");
            break;
        }
        const auto w = cmsUInt32Number(page.width);
        if (planar)
            cmsDoTransformLineStride(t, page.planes.data(), out.data(), w, cmsUInt32Number(page.height), w * 3, w * 4, w, w);
        else
            cmsDoTransform(t, page.pixel.data(), out.data(), w * cmsUInt32Number(page.height));
        benchmark::DoNotOptimize(out.data());
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(to);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixel.size()));
}

}  // namespace benchsupport
