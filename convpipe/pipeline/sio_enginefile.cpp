// Sources and sinks that work through engine operations: the engine-reader source (PNG,
// GIF, BMP), the JPEG source with the JFIF density rule and the resolution guess, and the
// BMP and JPEG sinks.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "pipeline/sio_engine.h"
#include "pipeline/sio_formats.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"
#include "qeng_state.h"

namespace convpipe::sio {

namespace {

// Each tag names one kind of state object. The slots receive their state as a void pointer, and
// check_head compares the tag before the cast, so an engine page passed where a JPEG page is
// wanted is refused. Two kinds that share a tag and a direction could no longer be told apart.
constexpr std::uint32_t engine_reader_tag = 0x53494F45;  // "SIOE"
constexpr std::uint32_t engine_page_tag = 0x53494F50;
constexpr std::uint32_t jpeg_source_tag = 0x53494F4A;
constexpr std::uint32_t jpeg_page_tag = 0x53494F51;
constexpr std::uint32_t engine_sink_tag = 0x53494F53;
constexpr std::size_t copy_piece = 8192;

struct FileClose {
    void operator()(FILE* f) const noexcept {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// The cached rasters of a page.
struct Rasters {
    // Has to be set before a raster is cached here, because clear() hands it to pixrDestroy;
    // load_engine_image and js_get_page do so as soon as the page is made.
    IPWState* ipw = nullptr;
    Pixr* raster = nullptr;
    Pixr* binary = nullptr;
    void clear() {
        pixrDestroy(ipw, &raster);
        pixrDestroy(ipw, &binary);
    }
    ~Rasters() { clear(); }
};

// ---- Engine-reader source ----

struct EnginePage;

struct EngineReader {
    // The head has to stay the first member, here and in the other state structs: check_head casts
    // the bare state pointer to FormatHead and expects self to equal that same address.
    FormatHead head;
    SioSource* source = nullptr;
    int32_t type = 0, options = 0, pages = 0;
    // The reader owns the page until er_get_page hands it out; from then on er_free deletes it and
    // clears this pointer.
    EnginePage* page = nullptr;  // made at load, handed out once at a time
    bool handed_out = false;
};

struct EnginePage {
    FormatHead head;
    EngineReader* reader = nullptr;
    Rasters cache;
    qip::ImagePtr image;
    SioRasterInfo info{};
    SioAttributes attributes{};
};

// Gives null for any state that fails check_head. Slots that want the exact reason call check_head
// again and return its code.
EngineReader* reader_of(void* s) {
    return check_head(s, engine_reader_tag, Direction::source) == SIO_OK ? static_cast<EngineReader*>(s) : nullptr;
}
EnginePage* engine_page_of(void* p) {
    return check_head(p, engine_page_tag, Direction::source) == SIO_OK ? static_cast<EnginePage*>(p) : nullptr;
}

// The body of a PNG file's chunk of this kind that comes before the image data, when it
// is exactly size bytes long. False when it is absent or the file is not a PNG file.
bool png_chunk(const char* path, const char* kind, unsigned char* body, std::uint32_t size) {
    FilePtr f{std::fopen(path, "rb")};
    if (!f) return false;
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char sig[8];
    // The signature is checked first, so the walk below can rely on the PNG chunk layout: four
    // bytes of length, four of kind, the body, then a four-byte checksum.
    if (SioReadExact(f.get(), sig, sizeof sig, nullptr) != 0 || std::memcmp(sig, signature, 8) != 0) return false;
    // A file of endless small chunks is not walked for ever.
    for (int chunk = 0; chunk < 4096; ++chunk) {
        unsigned char head[8];
        if (SioReadExact(f.get(), head, sizeof head, nullptr) != 0) return false;
        const std::uint32_t length = imgforge::load_be32(head);
        // Both chunks looked for here have to precede the image data in a PNG file, so reaching
        // IDAT or IEND settles that the chunk is absent without reading the pixels.
        if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0) return false;
        if (std::memcmp(head + 4, kind, 4) == 0)
            return length == size && SioReadExact(f.get(), body, size, nullptr) == 0;
        // The skip covers the body and the four checksum bytes, which leaves the file at the next
        // chunk's length. A 13-byte IHDR, for example, is passed with a seek of 17.
        if (length > 0x7fffffffu || std::fseek(f.get(), long(length) + 4, SEEK_CUR) != 0) return false;
    }
    return false;
}

// readpng gives no density, so the pHYs chunk (pixels per metre) is read from the file.
// Nothing when the chunk is absent or has no unit.
std::optional<Resolution> png_density(const char* path) {
    unsigned char d[9];
    // The ninth byte is the unit; only 1, the metre, makes the two numbers a density. With 0 they
    // give just the pixel shape, so the caller keeps the resolution it took from the header.
    if (!png_chunk(path, "pHYs", d, sizeof d) || d[8] != 1) return std::nullopt;
    const std::uint32_t x = imgforge::load_be32(d), y = imgforge::load_be32(d + 4);
    // Whole dots per inch: 11811 per metre is 300 dpi, not 299.
    const Resolution r{std::round(x * 0.0254), std::round(y * 0.0254)};
    // A density that rounds to 0 is dropped as if the chunk were absent, so it cannot replace the
    // header's resolution. The upper limit also keeps the later conversion to int32_t in range.
    if (r.x < 1 || r.y < 1 || r.x > 65000 || r.y > 65000) return std::nullopt;
    return r;
}

// Whether a PNG file's RGB samples are encoded as sRGB's are (PNG, ISO/IEC 15948, 11.3.3):
// no gAMA, or the 1/2.2 that sRGB approximates, and no cHRM or sRGB's own primaries. Most
// writers mark sRGB pages so, without an sRGB chunk.
bool png_srgb_like(const char* path) {
    unsigned char g[4];
    if (png_chunk(path, "gAMA", g, sizeof g)) {
        const std::uint32_t gamma = imgforge::load_be32(g);  // times 100000
        // The sRGB value 1/2.2 is stored as 45455, and ten either way is let through for writers
        // that round differently. A linear file, stored as 100000, fails here and keeps the
        // photometry readpng gave it.
        if (gamma < 45445 || gamma > 45465) return false;
    }
    unsigned char c[32];
    if (!png_chunk(path, "cHRM", c, sizeof c)) return true;
    // White point, then red, green and blue, x and y each, times 100000.
    static const std::uint32_t srgb[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t v = imgforge::load_be32(c + 4 * i);
        // Each coordinate may be off by 100, which is 0.001: red x passes from 63900 to 64100. One
        // coordinate outside its range is enough to refuse the file.
        if (v + 100 < srgb[i] || v > srgb[i] + 100) return false;
    }
    return true;
}

// Runs the reader and any needed conversions as one chain, copies the facts of the final header
// into a new page, then pulls chunks into a LayerWriter until the full height is in. The reader
// gets the page only at the very end, so a failure on the way frees everything and leaves r as it
// was, ready for another try.
int32_t load_engine_image(EngineReader& r) {
    const char* name = r.type == SIO_INPUT_PNG ? "readpng" : r.type == SIO_INPUT_GIF ? "readgif"
                       : r.type == SIO_INPUT_BMP ? "readbmp" : nullptr;
    if (name == nullptr) return SIO_UNSUPPORTED;
    // Every named entry is closed by its own 0; the word that ends the whole list is left to
    // EngineOp::start. GIF and BMP are asked for RGB at once, while a PNG palette is resolved by
    // the unmap stage below.
    std::vector<QEngWord> a{word("filename:s"), word(r.source->path), 0};
    if (r.type != SIO_INPUT_PNG) a.insert(a.end(), {word("rgb:"), 0});
    EngineOp op;
    if (op.start(name, a) != 1) return SIO_INTERNAL;
    if (op.output() == nullptr) return SIO_INTERNAL;
    OpChain chain;
    chain.add(std::move(op));
    // readpng keeps a palette as indices and 16-bit samples as they are; the layer holds
    // 8-bit colour, so the map is applied and the samples narrowed here.
    if (chain.output()->photometry == QENG_COLOR_BUILD_MAP) {
        EngineOp unmap;
        if (unmap.start("unmap", {word("input:h"), word(chain.outputs()), 0}) != 1) return SIO_INTERNAL;
        chain.add(std::move(unmap));
    }
    // The depth is read from the chain's current output, not from the reader's, so this test also
    // sees what an unmap stage produced.
    if (chain.output()->bitsPerSample[0] == 16) {
        EngineOp narrow;
        if (start_convert(narrow, chain.outputs(), 8) != 1) return SIO_INTERNAL;
        chain.add(std::move(narrow));
    }
    // This header belongs to the last stage, so no stage may be added after this point and the
    // chain has to stay alive while h is used. The photometry is corrected before the page facts
    // are taken and the layer writer starts, so that both see the same colour.
    QEngHeaderStruct* h = chain.output();
    // readpng calls an RGB file without an sRGB chunk linear, or of its own gamma; the JPEG
    // coders then re-encode its samples as sRGB, and a page already so encoded comes out
    // lighter. A page marked as sRGB is in all but name is sRGB.
    if (r.type == SIO_INPUT_PNG &&
        (h->photometry == QENG_COLOR_RGB_LINEAR || h->photometry == QENG_COLOR_GEN_RGB) &&
        png_srgb_like(r.source->path))
        h->photometry = QENG_COLOR_SRGB;
    auto page = std::make_unique<EnginePage>();
    page->head = {page.get(), engine_page_tag, Direction::source};
    page->reader = &r;
    page->cache.ipw = r.source->state->ipw;
    raster_info_from_header(h, page->info);
    SioResetAttributes(&page->attributes);
    attributes_from_header(h, page->attributes);
    SioAttributes& at = page->attributes;
    if (r.type == SIO_INPUT_PNG) {
        if (const std::optional<Resolution> d = png_density(r.source->path)) {
            page->info.xResolution = int32_t(d->x);
            page->info.yResolution = int32_t(d->y);
            for (SioPart* part : {&at.contone, &at.binary}) {
                // A part of depth 0 is one the page does not have; its resolution is left alone so
                // that it still reads as empty.
                if (part->depth == 0) continue;
                part->xResolution = int32_t(d->x);
                part->yResolution = int32_t(d->y);
            }
        }
    }
    at.documentType = r.type;
    at.subtype = r.options;
    // Has to follow the pHYs override, since the orientation is worked out from the resolution as
    // well as the pixel size.
    at.orientation = orientation_of(page->info.width, page->info.height, page->info.xResolution,
                                    page->info.yResolution);
    at.layer = 1;
    at.pageFileMode = 1;
    qip::LayerWriter writer;
    if (writer.start(h, page->info.xResolution, page->info.yResolution, 0, 0, 0, 0, 0) != 1) return SIO_INTERNAL;
    // The height from the header decides when the page is complete. A stream that marks its last
    // chunk before that is a truncated file and gives SIO_READ_ERROR, so a half-filled page is not
    // kept.
    while (writer.lines() < writer.height()) {
        QEngChunk c{};
        if (chain.next(nullptr, &c) != 1 || writer.add(c) != 1) return SIO_READ_ERROR;
        if ((c.flags & QENG_CHUNK_LAST) && writer.lines() < writer.height()) return SIO_READ_ERROR;
    }
    chain.end();
    page->image.reset(writer.finish());
    if (!page->image) return SIO_INTERNAL;
    // From here the reader owns the page. A page count of 0 stands for an image not loaded yet,
    // which is the state er_free goes back to.
    r.page = page.release();
    r.pages = 1;
    return SIO_OK;
}

int32_t er_count(void* s, int32_t* count) {
    return count_pages(s, engine_reader_tag, reader_of, load_engine_image, count);
}

// Hands out the single page object. The first call loads the image if er_count has not done so;
// later calls work only after er_free, which makes the next fetch load the file again.
int32_t er_get_page(void* s, int32_t n, void** out) {
    EngineReader* r = reader_of(s);
    if (r == nullptr) return check_head(s, engine_reader_tag, Direction::source);
    if (out == nullptr) return SIO_BAD_PARAMETER;
    // A page fetched again after its release (its rows, then its conversion) is loaded anew.
    if (r->page == nullptr && !r->handed_out)
        if (int32_t rc = load_engine_image(*r)) return rc;
    if (n < 1 || n > r->pages || r->page == nullptr) return SIO_BAD_PARAMETER;
    // One page object: a second fetch before its release would share it.
    if (r->handed_out) return SIO_BAD_PARAMETER;
    r->handed_out = true;
    *out = r->page;
    return SIO_OK;
}

int32_t er_close(void* s) {
    EngineReader* r = reader_of(s);
    if (r == nullptr) return check_head(s, engine_reader_tag, Direction::source);
    // A page that is handed out belongs to its holder and goes through er_free; deleting it here
    // as well would free it twice.
    if (!r->handed_out) delete r->page;
    r->head.self = nullptr;
    delete r;
    return SIO_OK;
}

int32_t er_info(void* p, SioRasterInfo* info) {
    EnginePage* pg = engine_page_of(p);
    if (pg == nullptr || info == nullptr) return SIO_BAD_PARAMETER;
    *info = pg->info;
    return SIO_OK;
}

int32_t er_attributes(void* p, SioAttributes* a) {
    EnginePage* pg = engine_page_of(p);
    if (pg == nullptr || a == nullptr) return SIO_BAD_PARAMETER;
    *a = pg->attributes;
    return SIO_OK;
}

int32_t er_free(void* p) {
    EnginePage* pg = engine_page_of(p);
    if (pg == nullptr) return SIO_BAD_PARAMETER;
    EngineReader* r = pg->reader;
    // The reader has to forget the page before it is deleted, otherwise the next er_get_page would
    // hand out the dead object or refuse because one is still out.
    r->page = nullptr;
    r->handed_out = false;
    // The source loads its image again should the page be asked for once more.
    r->pages = 0;
    pg->head.self = nullptr;
    delete pg;
    return SIO_OK;
}

// Renders the layered image on the first call and keeps the raster in the page. The caller borrows
// it: it goes with the page in er_free and must not be destroyed by the caller. A failed render
// returns before *out is set.
int32_t er_pixr(void* p, Pixr** out) {
    EnginePage* pg = engine_page_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    if (pg->cache.raster == nullptr)
        if (int32_t rc = qip::render_to_raster(pg->cache.ipw, pg->image.get(), &pg->cache.raster)) return rc;
    *out = pg->cache.raster;
    return SIO_OK;
}

int32_t er_native(void* p, void** out) {
    EnginePage* pg = engine_page_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    *out = pg->image.get();
    return SIO_OK;
}

int32_t er_binary(void* p, Pixr** out) {
    EnginePage* pg = engine_page_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    return cached_binary(pg->cache.ipw, p, er_pixr, &pg->cache.binary, out);
}

// ---- JPEG source ----

struct JpegSource {
    FormatHead head;
    SioSource* source = nullptr;
    // Kept open for the life of the source: measure_jpeg takes the density bytes and the file
    // length from it, decode_jpeg the whole file, and copy_jpeg the bytes to pass on. The engine
    // opens the file by its path instead.
    FilePtr file;
    int32_t pages = 0, samples = 0;
    long long length = 0;
    SioRasterInfo info{};
    SioAttributes attributes{};
};

struct JpegPage {
    FormatHead head;
    JpegSource* source = nullptr;
    Rasters cache;
    std::vector<std::uint8_t> bytes;  // the whole file, read with the raster
};

JpegSource* jpeg_of(void* s) {
    return check_head(s, jpeg_source_tag, Direction::source) == SIO_OK ? static_cast<JpegSource*>(s) : nullptr;
}
JpegPage* jpeg_page_of(void* p) {
    return check_head(p, jpeg_page_tag, Direction::source) == SIO_OK ? static_cast<JpegPage*>(p) : nullptr;
}

}  // namespace

// Reads the density of a JFIF APP0 segment that directly follows the start marker: byte 13 is the
// unit and two big-endian pairs follow, hence at least 18 bytes. Gives 1 when x and y were set.
// For another first segment, a short buffer or unit 0, which is only an aspect ratio, it gives 0
// and leaves both untouched.
int32_t jfif_density(const std::uint8_t* b, std::size_t n, double& x, double& y) {
    if (n < 18 || b[2] != 0xFF || b[3] != 0xE0) return 0;
    const int unit = b[13];
    const double dx = double(b[14] << 8 | b[15]), dy = double(b[16] << 8 | b[17]);
    if (unit == 1) {
        x = dx;
        y = dy;
        return 1;
    }
    if (unit != 2) return 0;
    // Dots per centimetre land near the usual scan resolutions: snap to them.
    auto snap = [](double v) {
        const double d = v * 2.54;
        for (double r : {100.0, 200.0, 300.0, 400.0, 600.0})
            if (d > r - 20 && d < r + 20) return r;
        return std::trunc(d);
    };
    x = snap(dx);
    y = snap(dy);
    return 1;
}

// Guesses the scan resolution from the pixel size alone. The aspect ratio picks three rows of page
// sizes, and the first one where width and height point to the same resolution wins. For 2480 by
// 3508 the ratio is 0.707, so 11, 8 and 14 are tried; 11 is too far off, and 8 matches in its
// third column, giving 300. It gives 0 when nothing fits.
int32_t guess_resolution(int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return 0;
    static const int sizes[15][5][2] = {
        {{850, 1100}, {1700, 2200}, {2550, 3300}, {3400, 4400}, {5100, 6600}},
        {{1100, 850}, {2200, 1700}, {3300, 2550}, {4400, 3400}, {6600, 5100}},
        {{850, 550}, {1700, 1100}, {2550, 1650}, {3400, 2200}, {5100, 3300}},
        {{550, 850}, {1100, 1700}, {1650, 2550}, {2200, 3400}, {3300, 5100}},
        {{1300, 850}, {2600, 1700}, {3900, 2550}, {5200, 3400}, {7800, 5100}},
        {{1400, 850}, {2800, 1700}, {4200, 2550}, {5600, 3400}, {8400, 5100}},
        {{1700, 1100}, {3400, 2200}, {5100, 3300}, {6800, 4400}, {10200, 6600}},
        {{1169, 827}, {2338, 1653}, {3507, 2480}, {4677, 3307}, {7015, 4960}},
        {{827, 1169}, {1653, 2338}, {2480, 3507}, {3307, 4677}, {4960, 7015}},
        {{1653, 1169}, {3307, 2338}, {4960, 3507}, {6614, 4677}, {9921, 7015}},
        {{827, 582}, {1653, 1165}, {2480, 1748}, {3307, 2330}, {4960, 3496}},
        {{582, 827}, {1165, 1653}, {1748, 2480}, {2330, 3307}, {3496, 4960}},
        {{1390, 984}, {2780, 1968}, {4169, 2953}, {5559, 3937}, {8338, 5905}},
        {{984, 693}, {1968, 1386}, {2953, 2078}, {3937, 2772}, {5905, 4157}},
        {{693, 984}, {1386, 1968}, {2078, 2953}, {2772, 3937}, {4157, 5905}}};
    // The columns of the size table run in this order, so a column found there indexes this array
    // directly. Both have to change together.
    static const int dpi[5] = {100, 200, 300, 400, 600};
    // The ratio bands below meet without gaps up to 0.8 and again from 1.15, so nearly square
    // images and very long ones match no band and give 0. The order in each pick matters, since
    // the first candidate that agrees is taken.
    const double r = double(w) / double(h);
    int cand[3];
    auto pick = [&](int a, int b, int c) {
        cand[0] = a;
        cand[1] = b;
        cand[2] = c;
    };
    if (r > 0.6 && r <= 0.69) pick(3, 11, 8);
    else if (r > 0.69 && r <= 0.71) pick(11, 8, 14);
    else if (r > 0.71 && r <= 0.74) pick(8, 11, 0);
    else if (r > 0.74 && r <= 0.8) pick(0, 8, 11);
    else if (r > 1.15 && r <= 1.38) pick(1, 9, 7);
    else if (r > 1.38 && r <= 1.4145) pick(9, 7, 10);
    else if (r > 1.4145 && r <= 1.417) pick(7, 9, 13);
    else if (r > 1.417 && r <= 1.5) pick(12, 13, 7);
    else if (r > 1.5 && r <= 1.55) pick(6, 2, 4);
    else if (r > 1.55 && r <= 1.72) pick(5, 6, 4);
    else return 0;
    int wrow[3], hrow[3], wdiff[3], hdiff[3];
    bool all_first = true;
    for (int k = 0; k < 3; ++k) {
        // Width and height are matched separately, so they may settle on different columns. The
        // starting distance of 7000 is far above the limit of 90 used below, so a size beyond the
        // table keeps column 0 but is rejected later.
        int best_w = 7000, best_h = 7000;
        wrow[k] = hrow[k] = 0;
        for (int row = 0; row < 5; ++row) {
            const int dw = std::abs(sizes[cand[k]][row][0] - w), dh = std::abs(sizes[cand[k]][row][1] - h);
            if (dw < best_w) {
                best_w = dw;
                wrow[k] = row;
            }
            if (dh < best_h) {
                best_h = dh;
                hrow[k] = row;
            }
        }
        wdiff[k] = best_w;
        hdiff[k] = best_h;
        all_first = all_first && wrow[k] == 0 && hrow[k] == 0;
    }
    // When even the nearest match is the smallest column for all three candidates, no guess is
    // made. An image of 850 by 1100 ends here with 0 although it equals a table entry, and
    // measure_jpeg then applies its default.
    if (all_first) return 0;
    for (int k = 0; k < 3; ++k) {
        // A miss of more than 90 pixels turns into -1 for the width and -2 for the height. The two
        // differ on purpose: if both miss, they still compare unequal, and dpi is never indexed
        // with a negative number.
        const int wr = wdiff[k] > 90 ? -1 : wrow[k], hr = hdiff[k] > 90 ? -2 : hrow[k];
        if (wr == hr) return dpi[wr];
    }
    return 0;
}

namespace {

// Fills the facts that each page of the source reports, without decoding pixels: the engine reader
// is started only for its header and then ended. pages is set last, so a source whose measuring
// failed still counts as not measured.
int32_t measure_jpeg(JpegSource& s) {
    EngineOp op;
    if (op.start("readjpg", {word("filename:s"), word(s.source->path), 0}) != 1) return SIO_INTERNAL;
    QEngHeaderStruct* h = op.output();
    if (h == nullptr) return SIO_INTERNAL;
    const int32_t width = int32_t(h->dims[0]), height = h->dimCount >= 2 ? int32_t(h->dims[1]) : 0;
    const int32_t bits = int32_t(h->bitsPerSample[0]);
    s.samples = int32_t(h->imageParts);
    double x = 0, y = 0;
    if (header_has_resolution(h)) {
        // The fallback of 0 keeps a missing value recognisable; the usual default of 72 would pass
        // for a declared resolution and stop the guess further down.
        const Resolution r = header_resolution(h, 0);
        x = r.x;
        y = r.y;
    }
    op.end();
    if (x == 0 || y != 0) {
        std::uint8_t head[20];
        if (std::fseek(s.file.get(), 0, SEEK_SET) != 0) return 2002;
        std::size_t got = 0;
        // A file shorter than 20 bytes is not an error at this point: got holds the number of
        // bytes read, and jfif_density refuses fewer than 18.
        if (SioReadExact(s.file.get(), head, sizeof head, &got) == SIO_READ_ERROR) return SIO_READ_ERROR;
        jfif_density(head, got, x, y);
    }
    // Only a resolution nobody declared is guessed from the pixel size.
    if (x == 0 || y == 0) {
        // A successful guess sets both axes, even if one was known. Without a guess, a missing x
        // makes both 300, and a missing y takes the value of x, so neither stays 0.
        if (const int32_t g = guess_resolution(width, height)) x = y = g;
        if (x == 0) x = y = 300;
        if (y == 0) y = x;
    }
    struct stat st {};
    if (fstat(fileno(s.file.get()), &st) != 0) return SIO_READ_ERROR;
    s.length = st.st_size;
    // A four-sample (CMYK) file is read as the RGB colours it prints: its page is an RGB page.
    const bool colour = s.samples == 3 || s.samples == 4;
    // The depth describes the raster the page will give, not the file: four 8-bit samples are
    // reported as 24 bits, not 32, because decode_cmyk turns them into RGB.
    const int32_t page_bits = bits * (colour ? 3 : s.samples);
    s.info = SioRasterInfo{width, height, int32_t(x), int32_t(y), page_bits, 32, colour ? 7 : 3, colour ? 5 : 2};
    SioResetAttributes(&s.attributes);
    SioAttributes& a = s.attributes;
    a.documentType = SIO_INPUT_JPEG;
    a.subtype = 0;
    a.orientation = orientation_of(width, height, x, y);
    a.contone = SioPart{page_bits, 32, 100, 0, int32_t(x), int32_t(y)};
    a.binary = SioPart{};
    a.layer = 1;
    a.pageFileMode = 1;
    s.pages = 1;
    return SIO_OK;
}

int32_t js_count(void* p, int32_t* count) { return count_pages(p, jpeg_source_tag, jpeg_of, measure_jpeg, count); }

int32_t js_get_page(void* p, int32_t n, void** out) {
    JpegSource* s = jpeg_of(p);
    if (s == nullptr) return check_head(p, jpeg_source_tag, Direction::source);
    if (out == nullptr) return SIO_BAD_PARAMETER;
    // The page count is set by measure_jpeg alone and this slot does not call it, so js_count has
    // to run first; until then every page number is refused.
    if (n < 1 || n > s->pages) return SIO_BAD_PARAMETER;
    auto page = std::make_unique<JpegPage>();
    page->head = {page.get(), jpeg_page_tag, Direction::source};
    // The page reads its facts, file and path through this pointer, so the source has to outlive
    // its pages. Each fetch makes a separate page with its own raster cache, unlike the engine
    // reader's single one.
    page->source = s;
    page->cache.ipw = s->source->state->ipw;
    *out = page.release();
    return SIO_OK;
}

int32_t js_close(void* p) {
    JpegSource* s = jpeg_of(p);
    if (s == nullptr) return check_head(p, jpeg_source_tag, Direction::source);
    s->head.self = nullptr;
    delete s;
    return SIO_OK;
}

int32_t js_info(void* p, SioRasterInfo* info) {
    JpegPage* pg = jpeg_page_of(p);
    if (pg == nullptr || info == nullptr) return SIO_BAD_PARAMETER;
    *info = pg->source->info;
    return SIO_OK;
}

int32_t js_attributes(void* p, SioAttributes* a) {
    JpegPage* pg = jpeg_page_of(p);
    if (pg == nullptr || a == nullptr) return SIO_BAD_PARAMETER;
    *a = pg->source->attributes;
    return SIO_OK;
}

int32_t js_free(void* p) {
    JpegPage* pg = jpeg_page_of(p);
    if (pg == nullptr) return SIO_BAD_PARAMETER;
    pg->head.self = nullptr;
    delete pg;
    return SIO_OK;
}

// Whether the file has an Adobe marker (APP14 "Adobe"): its four-sample data is stored
// inverted, 255 meaning no ink, as Adobe's writers have always stored it.
bool adobe_marked(const std::vector<std::uint8_t>& b) {
    // Starts behind the two-byte start marker and goes from segment to segment. The bound covers
    // the marker, the length and the five letters compared below, so nothing is read past the end
    // of a cut-off file.
    for (std::size_t at = 2; at + 9 < b.size() && b[at] == 0xFF;) {
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xDA || marker == 0xD9) break;  // the scan starts: no more markers
        const std::size_t length = std::size_t(b[at + 2]) << 8 | b[at + 3];
        if (marker == 0xEE && length >= 7 && std::memcmp(&b[at + 4], "Adobe", 5) == 0) return true;
        // The stored length counts its own two bytes but not the marker's, hence the extra 2. Even
        // a length of 0 moves the walk forward, so it ends.
        at += 2 + length;
    }
    return false;
}

// A CMYK (or YCCK) page as the RGB it prints (see four_samples_raster).
int32_t decode_cmyk(JpegPage& pg, OpChain& chain, QEngHeaderStruct** decoded) {
    JpegSource& s = *pg.source;
    EngineOp il;
    // four_samples_raster takes pixel-interleaved samples, which is interleave 1; the three-part
    // route in decode_jpeg asks for 0.
    if (start_interleave(il, decoded, 1) != 1) return SIO_INTERNAL;
    chain.add(std::move(il));
    if (chain.output() == nullptr || chain.output()->imageParts != 4) return SIO_INTERNAL;
    // Depends on pg.bytes being filled already, which decode_jpeg does before it comes here. With
    // an empty vector every file would be taken as plain inks, and an inverted one would come out
    // as a negative.
    const FourSamples form = adobe_marked(pg.bytes) ? FourSamples::inverted_inks : FourSamples::inks;
    return four_samples_raster(chain, pg.cache.ipw, s.info.width, s.info.height, s.info.xResolution << 16,
                               s.info.yResolution << 16, form, &pg.cache.raster);
}

// Loads the file's bytes first, then decodes through the engine into the page's raster cache. The
// bytes serve the Adobe test here and copy_jpeg later, so they are cleared on a failed read:
// copy_jpeg takes any non-empty vector for the whole file.
int32_t decode_jpeg(JpegPage& pg) {
    JpegSource& s = *pg.source;
    FILE* f = s.file.get();
    if (std::fseek(f, 0, SEEK_SET) != 0) return 2002;
    pg.bytes.resize(std::size_t(s.length));
    if (SioReadExact(f, pg.bytes.data(), pg.bytes.size(), nullptr) != 0) {
        pg.bytes.clear();
        return SIO_READ_ERROR;
    }
    OpChain chain;
    EngineOp read;
    if (read.start("readjpg", {word("filename:s"), word(s.source->path), 0}) != 1) return SIO_INTERNAL;
    // Taken before the move and still good after it: moving an EngineOp passes on the pointer to
    // the engine state, and the headers live in that state, not in the EngineOp.
    QEngHeaderStruct** decoded = read.outputs();
    chain.add(std::move(read));
    if (s.samples == 4) return decode_cmyk(pg, chain, decoded);
    EngineOp il;
    if (start_interleave(il, decoded, 0) != 1) return SIO_INTERNAL;
    chain.add(std::move(il));
    // The shift puts whole dots per inch into 16.16 form: 300 becomes 19660800.
    return read_chain_raster(chain, pg.cache.ipw, s.info.xResolution << 16, s.info.yResolution << 16,
                             &pg.cache.raster);
}

int32_t js_pixr(void* p, Pixr** out) {
    JpegPage* pg = jpeg_page_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    if (pg->cache.raster == nullptr)
        if (int32_t rc = decode_jpeg(*pg)) return rc;
    *out = pg->cache.raster;
    return SIO_OK;
}

int32_t js_native(void* p, void** out) { return raster_as_native(p, js_pixr, out); }

int32_t js_binary(void* p, Pixr** out) {
    JpegPage* pg = jpeg_page_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    return cached_binary(pg->cache.ipw, p, js_pixr, &pg->cache.binary, out);
}

// ---- BMP and JPEG sinks ----

struct EngineSink {
    FormatHead head;
    SioSink* sink = nullptr;
    // written counts finished pages, and the next file is numbered written + 1. It rises only
    // after a page succeeded, so a failed page does not use up a number.
    int32_t type = 0, options = 0, written = 0;
};

EngineSink* sink_of(void* s) {
    return check_head(s, engine_sink_tag, Direction::sink) == SIO_OK ? static_cast<EngineSink*>(s) : nullptr;
}

// The stream of a page for a writer: a merge of its layered image, or its raster's rows.
struct PageStream {
    // Comes before extra so that it is destroyed after it: the conversion in extra was started on
    // the merge's headers. The rows member gives out a pointer into itself, so a PageStream must
    // not be moved once it is open.
    qip::Merge merge;
    RowWriter rows;
    OpChain extra;  // an interleave conversion after the merge
    bool from_merge = false;
    QEngHeaderStruct** headers() {
        if (!extra.empty()) return extra.outputs();
        return from_merge ? merge.headers() : rows.headers();
    }
    int32_t height() { return int32_t(headers()[0]->dims[1]); }
    // Gives 1 with a chunk, anything else on failure. The conversion may take a chunk in and give
    // no lines yet, so merge chunks are fed until lines or the last mark come out. The limit on
    // rounds turns a conversion that makes no progress into -1 instead of an endless loop.
    int next(QEngChunk& c) {
        if (!from_merge) return rows.next(c) == SIO_OK ? 1 : -1;
        if (extra.empty()) return merge.next(c);
        QEngChunk in{};
        for (int round = 0; round < 4096; ++round) {
            if (int r = merge.next(in); r != 1) return r;
            const int r = extra.pass(&in, &c);
            if (r != 1 && r != 2) return r;
            if (c.lines > 0 || (c.flags & QENG_CHUNK_LAST)) return 1;
        }
        return -1;
    }
};

// Chooses the source of rows: kind 2 pages are merged from their layered image, others give a
// raster that RowWriter cuts into chunks. With convert set, a merge that did not deliver the
// wanted interleave gets a conversion stage; jpeg_write needs that, while bmp_write takes the
// merge as it comes.
int32_t open_stream(SioPage* page, int interleave, bool convert, PageStream& ps) {
    IPWState* ipw = page->state->ipw;
    if (page->nativeKind == 2) {
        QipImage* image = nullptr;
        bool owned = false;
        if (int32_t rc = image_of_page(page, &image, &owned)) return rc;
        qip::MergeOptions o;
        o.interleave = interleave;
        o.ipw = ipw;
        const int r = ps.merge.start(image, o);
        if (owned) qip::free_image(image);
        if (r != 1) return SIO_INTERNAL;
        ps.from_merge = true;
        QEngHeaderStruct* h = ps.merge.header();
        // With a single part, both interleaves lay the samples out alike, so grey pages need no
        // conversion.
        if (convert && h->imageParts > 1 && h->interleave != interleave) {
            EngineOp il;
            if (start_interleave(il, ps.merge.headers(), interleave) != 1) return SIO_INTERNAL;
            ps.extra.add(std::move(il));
        }
        return SIO_OK;
    }
    if (!page->ops.getNativeImage && !page->ops.getPixr) return SIO_INTERNAL;
    Pixr* raster = nullptr;
    // The native slot is preferred. In this branch the kind is not 2, so the pointer it gives is
    // treated as a raster; js_native, for one, passes on exactly what js_pixr made.
    if (page->ops.getNativeImage) {
        void* native = nullptr;
        if (int32_t rc = page->ops.getNativeImage(page->pageState, &native)) return rc;
        raster = static_cast<Pixr*>(native);
    } else if (int32_t rc = page->ops.getPixr(page->pageState, &raster)) {
        return rc;
    }
    return ps.rows.start(ipw, raster, interleave);
}

// Feeds the page's stream into a writer chain until the height is in.
int32_t write_stream(PageStream& ps, OpChain& writer) {
    const int32_t height = ps.height();
    int32_t lines = 0;
    // Lines are counted as they go in, not as they come out, because a writer chain hands nothing
    // back. A last mark before the full height is a failure, since the file's header already
    // promises that height.
    while (lines < height) {
        QEngChunk c{};
        if (ps.next(c) != 1) return SIO_INTERNAL;
        const int r = writer.pass(&c, nullptr);
        if (r != 1 && r != 2) return SIO_INTERNAL;
        lines += std::max(0, c.lines);
        if ((c.flags & QENG_CHUNK_LAST) && lines < height) return SIO_INTERNAL;
    }
    // A writer may still have output to complete when it is ended, so the page counts as written
    // only if every stage ends with 1.
    return writer.end() == 1 ? SIO_OK : SIO_INTERNAL;
}

// Passes a JPEG on byte for byte, so it is not decoded and compressed a second time. Bytes held by
// a decoded page are used if there are any, otherwise the source's open file is read from the
// start. Either way it goes in pieces of 8192: 20000 bytes make 8192, 8192 and 3616.
int32_t copy_jpeg(const JpegPage* pg, JpegSource* src, const char* name) {
    FilePtr out{std::fopen(name, "wb")};
    if (!out) return SIO_WRITE_ERROR;
    if (pg != nullptr && !pg->bytes.empty()) {
        for (std::size_t at = 0; at < pg->bytes.size(); at += copy_piece) {
            const std::size_t n = std::min(copy_piece, pg->bytes.size() - at);
            if (std::fwrite(pg->bytes.data() + at, 1, n, out.get()) != n) return SIO_WRITE_ERROR;
        }
    } else {
        if (src == nullptr || !src->file) return SIO_INTERNAL;
        if (std::fseek(src->file.get(), 0, SEEK_SET) != 0) return 2002;
        std::vector<std::uint8_t> buf(copy_piece);
        for (long long left = src->length; left > 0;) {
            const std::size_t n = std::size_t(std::min<long long>(left, copy_piece));
            if (SioReadExact(src->file.get(), buf.data(), n, nullptr) != 0) return SIO_READ_ERROR;
            if (std::fwrite(buf.data(), 1, n, out.get()) != n) return SIO_WRITE_ERROR;
            left -= static_cast<long long>(n);
        }
    }
    // The file is closed by hand because buffered data may fail to reach the disk only now; the
    // deleter of FilePtr would drop that result.
    return std::fclose(out.release()) == 0 ? SIO_OK : SIO_WRITE_ERROR;
}

int32_t jpeg_write(void* s, SioPage* page, const SioAttributes*) {
    EngineSink* k = sink_of(s);
    if (k == nullptr) return check_head(s, engine_sink_tag, Direction::sink);
    char* named = nullptr;
    if (int32_t rc = SioNumberedName(k->sink->path, k->written + 1, "jpg", &named)) return rc;
    std::unique_ptr<char, decltype(&std::free)> name{named, &std::free};
    // A page from a JPEG source is copied as it is, and the function returns before a stream or an
    // encoder is set up.
    if (page->source != nullptr && page->source->inputType == SIO_INPUT_JPEG) {
        const int32_t rc = copy_jpeg(jpeg_page_of(page->pageState), jpeg_of(page->source->formatState), name.get());
        if (rc == SIO_OK) ++k->written;
        return rc;
    }
    PageStream ps;
    if (int32_t rc = open_stream(page, 1, true, ps)) return rc;
    // Grey of the pipeline is encoded already, as the bitmap chain takes it: writejpg
    // would otherwise take it as linear and brighten it on the way to DeviceGray.
    QEngHeaderStruct* h = ps.headers()[0];
    if (h->imageParts == 1 && h->photometry == QENG_COLOR_GRAY_LINEAR) h->photometry = QENG_COLOR_DEVICE_GRAY;
    // Declared after ps so that it is destroyed first: the write operation was started on headers
    // that ps owns.
    OpChain writer;
    EngineOp w;
    if (w.start("writejpg", {word("input:h"), word(ps.headers()), 0, word("filename:s"), word(name.get()), 0}) != 1)
        return SIO_INTERNAL;
    writer.add(std::move(w));
    const int32_t rc = write_stream(ps, writer);
    if (rc == SIO_OK) ++k->written;
    return rc;
}

// A copy of a grey stream's header that says its values are indices into a palette that
// holds them as they are: writebmp would otherwise take grey as linear and write its
// display palette, brightening a page whose grey is already encoded, as scans are.
HeaderPtr identity_palette_header(const QEngHeaderStruct* grey) {
    // Works on a copy because the stream's own header has to go on describing grey; only writebmp
    // is to see palette indices.
    HeaderPtr h{QEngGenericHeaderCopy(grey)};
    if (!h) return nullptr;
    struct MapFree {
        // No null test is needed, as unique_ptr does not call its deleter for a null pointer.
        void operator()(QEngColormap* m) const noexcept { m->free(m); }
    };
    std::unique_ptr<QEngColormap, MapFree> map{QEngAllocColormap()};
    if (!map) return nullptr;
    int32_t levels[256];
    for (int32_t i = 0; i < 256; ++i) levels[i] = i;
    if (QEngSetColormapData(map.get(), 256, 1, nullptr, "sRGB", levels, 1) != 1) return nullptr;
    h->photometry = QENG_COLOR_BUILD_MAP;
    if (QEngSaveColormap(h.get(), map.get()) != 1) return nullptr;
    return h;
}

// The bitmap writer chain: colour to sRGB, 4- and 8-bit grey as an identity palette (other
// 8-bit grey codes first to encoded grey), 1-bit ink as black, then "writebmp". palette holds the
// header writebmp reads for grey.
int32_t bmp_chain(QEngHeaderStruct** in, const char* name, OpChain& chain, HeaderPtr& palette, HeaderList& list) {
    // parts, bits and h describe the stream as it came in and are not refreshed when stages are
    // added; current follows the chain instead. The tests below therefore ask about the original
    // page, even after widening.
    QEngHeaderStruct* h = in[0];
    const int parts = int(h->imageParts), bits = int(h->bitsPerSample[0]);
    QEngHeaderStruct** current = in;
    const bool encoded_grey = h->photometry == 1 || h->photometry == 22 || h->photometry == 23;
    if ((parts == 3 && h->photometry != 111) || (parts == 1 && bits == 8 && !encoded_grey)) {
        EngineOp cs;
        // Colour goes to code 111, and grey in another code goes to 22, one of those counted as
        // encoded above. The identity palette is right only for such values, so this stage has to
        // come before it.
        if (start_changespace(cs, current, parts == 3 ? 111 : 22) != 1) return SIO_INTERNAL;
        chain.add(std::move(cs));
        current = chain.outputs();
    }
    // A palette takes 8-bit indices: 4-bit grey is widened first.
    if (parts == 1 && bits == 4 && encoded_grey) {
        EngineOp wide;
        if (start_convert(wide, current, 8) != 1) return SIO_INTERNAL;
        chain.add(std::move(wide));
        current = chain.outputs();
    }
    // The 4-bit case is at 8 bits by now, because the stage above widened it, so its values fit a
    // palette of 256 entries.
    if (parts == 1 && (bits == 8 || (bits == 4 && encoded_grey))) {
        palette = identity_palette_header(current[0]);
        if (!palette) return SIO_INTERNAL;
        // current now points into the caller's list, and the header is held by the caller's
        // palette. Local variables here would be gone when write_stream runs the chain.
        list = HeaderList(palette.get());
        current = list.list;
    }
    if (parts == 1 && bits == 1) {
        if (h->photometry == 21) {
            EngineOp inv;
            if (inv.start("invert", {word("input:h"), word(current), 0}) != 1) return SIO_INTERNAL;
            chain.add(std::move(inv));
            current = chain.outputs();
            current[0]->photometry = current[0]->photometry == 21 ? 1 : 21;
        } else {
            current[0]->photometry = 1;
        }
    }
    EngineOp w;
    if (w.start("writebmp", {word("input:h"), word(current), 0, word("filename:s"), word(name), 0}) != 1)
        return SIO_INTERNAL;
    chain.add(std::move(w));
    return SIO_OK;
}

int32_t bmp_write(void* s, SioPage* page, const SioAttributes*) {
    EngineSink* k = sink_of(s);
    if (k == nullptr) return check_head(s, engine_sink_tag, Direction::sink);
    char* named = nullptr;
    // With this subtype the sink's path is taken as it is, with no number added. strdup allocates
    // with malloc, so the std::free deleter below fits both ways of getting the name.
    if (k->sink->target.subtype == 6) {
        named = strdup(k->sink->path);
    } else if (int32_t rc = SioNumberedName(k->sink->path, k->written + 1, "zazed", &named)) {
        return rc;
    }
    if (named == nullptr) return SIO_NO_MEMORY;
    std::unique_ptr<char, decltype(&std::free)> name{named, &std::free};
    PageStream ps;
    if (int32_t rc = open_stream(page, 0, false, ps)) return rc;
    // writebmp reads the palette header at its end too: the header outlives the chain.
    HeaderPtr palette;
    // Stands before chain for the same reason as palette: writebmp was given a pointer into this
    // list, so the list has to be destroyed after the chain.
    HeaderList list;
    OpChain chain;
    if (int32_t rc = bmp_chain(ps.headers(), name.get(), chain, palette, list)) return rc;
    const int32_t rc = write_stream(ps, chain);
    if (rc == SIO_OK) ++k->written;
    return rc;
}

int32_t sink_close(void* s) {
    EngineSink* k = sink_of(s);
    if (k == nullptr) return check_head(s, engine_sink_tag, Direction::sink);
    k->head.self = nullptr;
    delete k;
    return SIO_OK;
}

int32_t make_engine_sink(SioState* state, const char* path, const SioAttributes* a, int32_t native,
                         SioSinkOps ops, SioSink** out) {
    auto k = std::make_unique<EngineSink>();
    k->head = {k.get(), engine_sink_tag, Direction::sink};
    k->type = a->documentType;
    // Until this succeeds the unique_ptr owns the state, so a failure frees it here. Afterwards
    // the sink carries the pointer and sink_close deletes it, which is why k is released without
    // being freed.
    if (int32_t rc = InitSioSinkWith(state, path, a, native, &ops, k.get(), out)) return rc;
    k->sink = *out;
    k.release();
    return SIO_OK;
}

}  // namespace

// Nothing is opened in this function itself. The file is first read by load_engine_image, through
// er_count or er_get_page, so a wrong type or a damaged file is reported there.
int32_t make_engine_reader_source(SioState* state, const char* path, int32_t type, SioSource** out) {
    auto r = std::make_unique<EngineReader>();
    r->head = {r.get(), engine_reader_tag, Direction::source};
    r->type = type;
    const SioSourceOps ops{er_count, er_get_page, er_close, er_info, er_attributes,
                           er_free, er_pixr, er_native, er_binary};
    if (int32_t rc = InitSioSourceWith(state, path, type, 2, &ops, r.get(), out)) return rc;
    r->source = *out;
    r.release();
    return SIO_OK;
}

int32_t make_jpeg_source(SioState* state, const char* path, int32_t type, SioSource** out) {
    auto s = std::make_unique<JpegSource>();
    s->head = {s.get(), jpeg_source_tag, Direction::source};
    // The file is opened before the source is set up, so a path that cannot be read fails at once
    // with SIO_READ_ERROR and *out is not touched.
    s->file.reset(std::fopen(path, "rb"));
    if (!s->file) return SIO_READ_ERROR;
    const SioSourceOps ops{js_count, js_get_page, js_close, js_info, js_attributes,
                           js_free, js_pixr, js_native, js_binary};
    if (int32_t rc = InitSioSourceWith(state, path, type, 1, &ops, s.get(), out)) return rc;
    s->source = *out;
    s.release();
    return SIO_OK;
}

int32_t make_bmp_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out) {
    return make_engine_sink(state, path, a, 2, SioSinkOps{bmp_write, sink_close}, out);
}

int32_t make_jpeg_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out) {
    return make_engine_sink(state, path, a, 1, SioSinkOps{jpeg_write, sink_close}, out);
}

// Guards the slots against wrong state. The self pointer is tested before the other fields: it has
// to hold the object's own address, and the close and free slots clear it. A state of the wrong
// direction gives the read or write error that matches the wanted side, and a wrong tag gives
// SIO_BAD_PARAMETER.
int32_t check_head(const void* state, std::uint32_t tag, Direction wanted) {
    const auto* h = static_cast<const FormatHead*>(state);
    if (h == nullptr || h->self != h) return SIO_BAD_PARAMETER;
    if (h->direction != wanted) return wanted == Direction::source ? SIO_READ_ERROR : SIO_WRITE_ERROR;
    return h->tag == tag ? SIO_OK : SIO_BAD_PARAMETER;
}

int32_t orientation_of(double width, double height, double x_res, double y_res) {
    // Compares physical size, not pixels, so uneven resolutions come out right: 1700 by 1100 at
    // 200 by 100 dpi is 8.5 by 11 inches and gives 1, although it has more pixels across. A square
    // page gives 2. An axis without a resolution is compared in pixels.
    const double across = x_res > 0 ? width / x_res : width, down = y_res > 0 ? height / y_res : height;
    return across < down ? 1 : 2;
}

// Gives a page as a layered image whatever its native kind. For kind 2 the image is the page's own
// and owned stays false; any other kind is taken as a raster and converted, and the caller then
// has to free the result with qip::free_image. On failure *image is null and *owned is false.
int32_t image_of_page(SioPage* page, QipImage** image, bool* owned) {
    *image = nullptr;
    *owned = false;
    if (!page->ops.getNativeImage) return SIO_INTERNAL;
    void* native = nullptr;
    if (int32_t rc = page->ops.getNativeImage(page->pageState, &native)) return rc;
    if (page->nativeKind == 2) {
        *image = static_cast<QipImage*>(native);
        return native != nullptr ? SIO_OK : SIO_INTERNAL;
    }
    QipImage* made = nullptr;
    if (int32_t rc = qip::raster_to_image(page->state->ipw, static_cast<Pixr*>(native), 1, &made)) return rc;
    *image = made;
    *owned = true;
    return SIO_OK;
}

}  // namespace convpipe::sio
