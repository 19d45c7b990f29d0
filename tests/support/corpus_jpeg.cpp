/*
 * Decodes one JPEG of the corpus with libjpeg into a single interleaved buffer, row by row; a
 * missing corpus folder or file gives a page of zero size with no pixels.
 */
#include "corpus_jpeg.h"

#include <jpeglib.h>

#include <cstdio>

#include "testsupport.h"

namespace testsupport {

JpegPage read_corpus_jpeg(const std::string& name, bool grey) {
    JpegPage p;
    const auto corpus = corpus_dir();
    if (corpus.empty()) return p;
    FILE* f = std::fopen((corpus / name).string().c_str(), "rb");
    if (f == nullptr) return p;
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    // Goes after the header read, which sets the default output space, and before the start, which
    // fixes output_components.
    if (grey) d.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    p.width = int(d.output_width);
    p.height = int(d.output_height);
    p.channels = d.output_components;
    p.pixels.resize(std::size_t(p.width) * std::size_t(p.height) * std::size_t(p.channels));
    while (d.output_scanline < d.output_height) {
        JSAMPROW r[1] = {p.pixels.data() + std::size_t(d.output_scanline) * std::size_t(p.width) * std::size_t(p.channels)};
        jpeg_read_scanlines(&d, r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return p;
}

}  // namespace testsupport
