// Helpers of the PDF file tests: one-image pages written with the library, rendering with
// poppler and reading PPM/PGM output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qeng_memory.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace pdffile_test {

using Bytes = std::vector<std::uint8_t>;

// One image page: the image is width x height points, one point per pixel.
struct ImageCase {
    std::string label;
    int32_t width, height;
    std::string colorspace;  // DeviceGray, DeviceRGB, DeviceCMYK
    int32_t bits;
    Bytes rows;              // what the stream's data holds before encoding
    std::function<void(PDFDocument*, PDFObject*)> filters;  // PDFSetStreamFilter calls
    std::vector<std::pair<std::string, std::string>> extra;  // more image keys (text form)
};

inline PDFObject* name_obj(PDFDocument* d, const char* n) { return PDFCreateName(d, n); }

inline PDFObject* page_object(PDFDocument* d, int32_t number) {
    return *PDFFindIndirectObject(d, number, 0);
}

// Adds a page showing the image, its content Flate-coded. Returns the page number; image,
// when given, receives the image stream.
// The case's image stream with its keys, no data yet.
inline PDFObject* image_stream(PDFDocument* d, const ImageCase& c) {
    PDFObject* img = PDFCreateStream(d);
    PDFObject* dict = img->u.stream.dict;
    PDFAddDictEntry(d, dict, "Type", name_obj(d, "XObject"));
    PDFAddDictEntry(d, dict, "Subtype", name_obj(d, "Image"));
    PDFAddDictEntry(d, dict, "Width", PDFCreateInteger(d, c.width));
    PDFAddDictEntry(d, dict, "Height", PDFCreateInteger(d, c.height));
    PDFAddDictEntry(d, dict, "ColorSpace", name_obj(d, c.colorspace.c_str()));
    PDFAddDictEntry(d, dict, "BitsPerComponent", PDFCreateInteger(d, c.bits));
    for (const auto& [k, v] : c.extra) {
        PDFObject* o = v == "true" || v == "false" ? PDFCreateBool(d, v == "true")
                                                   : PDFCreateInteger(d, std::stoi(v));
        PDFAddDictEntry(d, dict, k.c_str(), o);
    }
    return img;
}

inline int32_t add_image_page(PDFDocument* d, const ImageCase& c, PDFObject** image = nullptr) {
    const int32_t n = PDFAddPage(d);
    PDFObject* page = page_object(d, n);
    PDFAddDictEntry(d, page, "MediaBox", PDFCreateRectangle(d, 0, 0, c.width, c.height));
    PDFObject* img = image_stream(d, c);
    PDFAppendStream(d, img, c.rows.data(), intptr_t(c.rows.size()));
    if (c.filters) c.filters(d, img);
    PDFMakeObjectIndirect(d, img);
    if (image != nullptr) *image = img;
    PDFObject* res = PDFGetDictEntry(d, page, "Resources");
    PDFObject* xobj = PDFCreateDict(d);
    PDFAddDictEntry(d, xobj, "Im0", img);
    PDFAddDictEntry(d, res, "XObject", xobj);
    const std::string text = "q " + std::to_string(c.width) + " 0 0 " + std::to_string(c.height) +
                             " 0 0 cm /Im0 Do Q\n";
    PDFObject* content = PDFCreateStream(d);
    PDFAppendStream(d, content, text.data(), intptr_t(text.size()));
    PDFSetStreamFilter(d, content, PDF_FILTER_FLATE, nullptr);
    PDFMakeObjectIndirect(d, content);
    PDFAddDictEntry(d, page, "Contents", content);
    return n;
}

// A PPM (P6) or PGM (P5) file's size, channels and samples.
struct Raster {
    int width = 0, height = 0, channels = 0;
    Bytes samples;
};

inline Raster read_pnm(const std::filesystem::path& file) {
    Raster r;
    const Bytes b = testsupport::read_file(file);
    if (b.size() < 3 || b[0] != 'P') return r;
    r.channels = b[1] == '6' ? 3 : 1;
    std::size_t at = 2;
    int values[3];
    for (int& v : values) {
        while (at < b.size() && (b[at] == ' ' || b[at] == '\n' || b[at] == '\r' || b[at] == '\t')) ++at;
        v = 0;
        while (at < b.size() && b[at] >= '0' && b[at] <= '9') v = v * 10 + (b[at++] - '0');
    }
    ++at;
    r.width = values[0];
    r.height = values[1];
    r.samples.assign(b.begin() + std::ptrdiff_t(std::min(at, b.size())), b.end());
    return r;
}

// The image's samples as 8-bit device values (1-bit: 0 or 255), one per component.
inline Bytes expected_samples(const ImageCase& c, bool ccitt) {
    const int comps = c.colorspace == "DeviceRGB" ? 3 : c.colorspace == "DeviceCMYK" ? 4 : 1;
    Bytes out;
    const std::size_t row = c.bits == 1 ? std::size_t(c.width + 7) / 8 : std::size_t(c.width) * comps;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            if (c.bits == 1) {
                const int bit = (c.rows[row * y + x / 8] >> (7 - x % 8)) & 1;
                // CCITT rows are coded with 1 black: with /BlackIs1 false a 1 is sample 0.
                out.push_back((ccitt ? !bit : bit) ? 255 : 0);
            } else {
                for (int k = 0; k < comps; ++k) out.push_back(c.rows[row * y + std::size_t(x) * comps + k]);
            }
        }
    return out;
}

// Renders page (from 1) at 288 dpi and samples the middle of each 4 x 4 block.
inline Bytes rendered_samples(const std::filesystem::path& pdf, int page, bool gray,
                              const testsupport::TempDir& dir, int& w, int& h) {
    const auto base = dir / ("r" + std::to_string(page));
    const std::string cmd = "pdftoppm -r 288 -f " + std::to_string(page) + " -l " + std::to_string(page) +
                            (gray ? " -gray" : "") + " -singlefile '" + pdf.string() + "' '" + base.string() + "'";
    if (testsupport::run(cmd) != 0) return {};
    const Raster r = read_pnm(base.string() + (gray ? ".pgm" : ".ppm"));
    w = r.width / 4;
    h = r.height / 4;
    Bytes out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < r.channels; ++k)
                out.push_back(r.samples[(std::size_t(4 * y + 2) * std::size_t(r.width) + std::size_t(4 * x + 2)) *
                                            std::size_t(r.channels) + std::size_t(k)]);
    return out;
}

// Every object of the table that is an image stream, loaded.
inline std::vector<PDFObject*> image_streams(PDFDocument* d) {
    std::vector<PDFObject*> out;
    for (int32_t n = 1; n < d->table->count; ++n) {
        PDFObject** h = PDFFindIndirectObject(d, n, 0);
        if (h == nullptr || *h == nullptr) continue;
        PDFObject* o = PDFLoadObject(d, *h);
        if (o == nullptr || o->type != PDF_OBJ_STREAM) continue;
        PDFObject* st = PDFGetDictEntry(d, o->u.stream.dict, "Subtype");
        char* name = st != nullptr ? PDFStringToCString(d, st) : nullptr;
        if (name != nullptr && std::string(name) == "Image") out.push_back(o);
        qeng_internal_free(name);
    }
    return out;
}

inline Bytes drain(QEngSB* sb) {
    Bytes out(sb != nullptr ? std::size_t(QEngSBBytesAvailable(sb)) : 0);
    if (!out.empty()) QEngSBPeek(sb, 0, out.data(), intptr_t(out.size()));
    return out;
}

}  // namespace pdffile_test
