// The format constructors the SIO layer dispatches to by input type and document type,
// and what they share.
#ifndef CONVPIPE_SIO_FORMATS_H
#define CONVPIPE_SIO_FORMATS_H

#include <cstddef>
#include <cstdint>

#include "pipeline/qip.h"
#include "pipeline/sio.h"

namespace convpipe::sio {

using SourceMaker = int32_t (*)(SioState*, const char*, int32_t, SioSource**);
using SinkMaker = int32_t (*)(SioState*, const char*, const SioAttributes*, SioSink**);

// Engine readers (PNG 8, GIF 7, BMP 5) and the JPEG source (4).
int32_t make_engine_reader_source(SioState* state, const char* path, int32_t type, SioSource** out);
int32_t make_jpeg_source(SioState* state, const char* path, int32_t type, SioSource** out);
int32_t make_pdf_source(SioState* state, const char* path, int32_t type, SioSource** out);
// The layered TIFF source (input types 1, 2, 6), the layered TIFF sink (document types 1,
// 2) and the engine TIFF sink (6).
int32_t make_tiff_source(SioState* state, const char* path, int32_t type, SioSource** out);
int32_t make_tiff_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out);
int32_t make_engine_tiff_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out);
// The BMP sink (document type 5) and the JPEG sink (4).
int32_t make_bmp_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out);
int32_t make_jpeg_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out);
int32_t make_pdf_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out);

// Every format state begins with these: a pointer to itself, a kind tag and the direction.
enum class Direction : std::uint8_t { source = 1, sink = 2 };
struct FormatHead {
    const void* self = nullptr;
    std::uint32_t tag = 0;
    Direction direction = Direction::source;
};
// 0 when the state is one of its kind and direction; 2 for a bad record; 2000 for a
// source slot on a sink, 2001 for a sink slot on a source.
int32_t check_head(const void* state, std::uint32_t tag, Direction wanted);

// The page count of a source whose file is read on the first asking (pages 0 until then):
// of finds the source in its state, open reads the file (0 or its failure).
template <typename Source>
int32_t count_pages(void* state, std::uint32_t tag, Source* (*of)(void*), int32_t (*open)(Source&), int32_t* count) {
    Source* s = of(state);
    if (s == nullptr) return check_head(state, tag, Direction::source);
    if (count == nullptr) return SIO_BAD_PARAMETER;
    if (s->pages == 0)
        if (int32_t rc = open(*s)) return rc;
    *count = s->pages;
    return SIO_OK;
}

// What a page hands the sinks: its layered image (kind 2) or its raster (kind 1), by the
// page's native kind; the JPEG and PDF sources' own page states are reached directly.
// Orientation of a page: width x xres against height x yres, each over its resolution.
int32_t orientation_of(double width, double height, double x_res, double y_res);

// The layered image of a page of any source: 0 with *image borrowed (owned set when the
// image was made here from a raster and must be freed), or the slot's failure.
int32_t image_of_page(SioPage* page, QipImage** image, bool* owned);

// The JFIF density of a file's first bytes (APP0 right after the start of image) into x
// and y: dots per inch as they are, dots per centimetre snapped to the usual scan
// resolutions. 1 when the bytes carried a density in either unit, else 0.
int32_t jfif_density(const std::uint8_t* bytes, std::size_t count, double& x, double& y);
// The scan resolution that a page of w x h pixels has on one of the usual paper sizes, or
// 0 when its size says nothing.
int32_t guess_resolution(int32_t w, int32_t h);

}  // namespace convpipe::sio

#endif  // CONVPIPE_SIO_FORMATS_H
