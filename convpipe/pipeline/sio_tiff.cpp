// TIFF sources and sinks: the layered TIFF source (input types 1, 2, 6) and sink (document
// types 1, 2) through the pipeline's own TIFF library over five stdio callbacks, and the
// engine TIFF sink (document type 6) through "writetif".
//
// The sink copies a page of a layered TIFF source strip for strip when its stored coding
// is the sink's; every other page is coded from its raster.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pipeline/sio_engine.h"
#include "pipeline/sio_formats.h"
#include "pixr_color.h"
#include "qeng_layout.h"
#include "tfxpixr.h"
#include "tifffx.h"

namespace convpipe::sio {

namespace {

constexpr std::uint32_t tiff_source_tag = 0x53494F54;
constexpr std::uint32_t tiff_page_tag = 0x53494F55;
constexpr std::uint32_t tiff_sink_tag = 0x53494F56;
constexpr std::uint32_t engine_tiff_tag = 0x53494F57;

bool tfx_ok(TfxResult r) { return r == TFX_OK || r >= TFX_WARN_TOLERATED; }

// The library lives for the process; it takes the raster-core state of the pipeline state
// that opens each file, so a state freed before never stays bound.
TfxLibrary* library_for(SioState* state) {
    static TfxLibrary* library = nullptr;
    if (library == nullptr && tfxCreateLibrary(nullptr, &library) != TFX_OK) library = nullptr;
    if (library != nullptr && state != nullptr) tfxSetIPWState(library, state->ipw);
    return library;
}

// The user data of a file's callbacks: the stream and the position the callbacks keep.
struct FileStream {
    FILE* file = nullptr;
    std::int64_t position = 0;
    ~FileStream() {
        if (file != nullptr) std::fclose(file);
    }
};

size_t cb_read(void* u, void* buffer, size_t count) {
    auto* s = static_cast<FileStream*>(u);
    size_t total = 0;
    while (total < count) {
        const size_t n = std::fread(static_cast<char*>(buffer) + total, 1, count - total, s->file);
        if (n == 0) break;
        total += n;
    }
    s->position += std::int64_t(total);
    return total;
}

size_t cb_write(void* u, const void* data, size_t count) {
    auto* s = static_cast<FileStream*>(u);
    size_t total = 0;
    while (total < count) {
        const size_t n = std::fwrite(static_cast<const char*>(data) + total, 1, count - total, s->file);
        std::fflush(s->file);
        if (n == 0) break;
        total += n;
    }
    s->position += std::int64_t(total);
    return total;
}

std::int64_t cb_seek(void* u, std::int64_t offset) {
    auto* s = static_cast<FileStream*>(u);
    if (offset < 0 || std::fseek(s->file, long(offset), SEEK_SET) != 0) return 0;
    s->position = offset;
    return offset;
}

std::int64_t cb_seek_end(void* u) {
    auto* s = static_cast<FileStream*>(u);
    if (std::fseek(s->file, 0, SEEK_END) != 0) return 0;
    const long at = std::ftell(s->file);
    if (at < 0) return 0;
    s->position = at;
    return at;
}

std::int64_t cb_tell(void* u) { return static_cast<FileStream*>(u)->position; }

// ---- Source ----

struct TiffSource {
    FormatHead head;
    SioSource* source = nullptr;
    TfxLibrary* library = nullptr;
    FileStream stream;
    TfxReadFile* file = nullptr;
    int32_t pages = 0;
    bool opened = false;
};

struct Strip {
    std::uint32_t first = 0, rows = 0, bytes = 0;
    std::uint8_t* data = nullptr;  // the library's block
};

// A page's coded strips while it is decoded. They are read before the raster is made, so
// giving them back leaves room below it for the blocks the page's writing takes next, and
// the heap neither shrinks nor grows again for them.
struct Strips {
    TfxImage* image = nullptr;
    std::vector<Strip> list;
    ~Strips() {
        for (Strip& s : list) tfxFree(image, s.data);
    }
};

struct TiffPage {
    FormatHead head;
    TiffSource* source = nullptr;
    int32_t index = 0;
    IPWState* ipw = nullptr;
    Pixr* raster = nullptr;
    Pixr* binary = nullptr;
    TfxPage* page = nullptr;
    const std::uint32_t* layers = nullptr;
    std::uint32_t layer_count = 0, layer = 0;
    TfxImage* image = nullptr;
    std::uint32_t x_res = 0, y_res = 0, width = 0, height = 0, compression = 0, type = 0, space = 0;
    std::array<std::uint8_t, 768> colours{};  // a palette page's red, green, blue triples
    // A layout the library has no raster for, read by the engine's reader and handed out as
    // the 8-bit grey or RGB page it becomes (16-bit samples, inks, RGB with alpha).
    bool wide = false;
    std::uint32_t library_type = 0, library_space = 0;  // what the library gave such a page
    bool facts_read = false, read = false;
    int32_t facts_rc = SIO_INTERNAL;  // what reading the facts gave, answered again
    ~TiffPage() {
        pixrDestroy(ipw, &raster);
        pixrDestroy(ipw, &binary);
    }
};

TiffSource* tsource_of(void* s) {
    return check_head(s, tiff_source_tag, Direction::source) == SIO_OK ? static_cast<TiffSource*>(s) : nullptr;
}
TiffPage* tpage_of(void* p) {
    return check_head(p, tiff_page_tag, Direction::source) == SIO_OK ? static_cast<TiffPage*>(p) : nullptr;
}

struct TypeFacts {
    int32_t bits, depth, channels, model;
};
TypeFacts facts_of_type(std::uint32_t t) {
    switch (t) {
    case 1: return {1, 1, 1, 5};
    case 2: return {4, 4, 1, 5};
    case 3: return {8, 8, 1, 5};
    case 4: return {4, 4, 1, 5};
    case 5: return {8, 8, 1, 5};
    case 6: return {12, 4, 3, 6};
    case 7: return {24, 8, 3, 1};
    case 8: return {4, 1, 1, 6};
    case 9: return {16, 4, 1, 6};
    case 10: return {32, 8, 1, 6};
    default: return {0, 0, 0, 6};
    }
}

int32_t open_tiff(TiffSource& s) {
    if (s.opened) return SIO_INTERNAL;
    s.opened = true;
    s.stream.file = std::fopen(s.source->path, "rb");
    if (s.stream.file == nullptr) return SIO_READ_ERROR;
    std::uint8_t generation = 0, second = 0;
    std::uint16_t count = 0;
    TfxFileType type{};
    const bool ok = tfx_ok(tfxReadOpen(s.library, &s.stream, 0, cb_read, cb_write, cb_seek, cb_seek_end, cb_tell,
                                       &s.file)) &&
                    tfx_ok(tfxReadGetDocInfo(s.file, &generation, &second, &count)) &&
                    tfx_ok(tfxReadGetFileType(s.file, &type));
    if (!ok) {
        if (s.file != nullptr) tfxClose(s.file);
        s.file = nullptr;
        std::fclose(s.stream.file);
        s.stream.file = nullptr;
        return SIO_READ_ERROR;
    }
    s.pages = count;
    return SIO_OK;
}

int32_t ts_count(void* p, int32_t* n) { return count_pages(p, tiff_source_tag, tsource_of, open_tiff, n); }

int32_t ts_get_page(void* p, int32_t n, void** out) {
    TiffSource* s = tsource_of(p);
    if (s == nullptr) return check_head(p, tiff_source_tag, Direction::source);
    if (out == nullptr || n < 1 || n > s->pages) return SIO_BAD_PARAMETER;
    auto pg = std::make_unique<TiffPage>();
    pg->head = {pg.get(), tiff_page_tag, Direction::source};
    pg->source = s;
    pg->index = n - 1;
    pg->ipw = s->source->state->ipw;
    std::uint16_t annotations = 0;
    // A page the library cannot open stays without its page; its reads give 12.
    if (!tfx_ok(tfxReadGetPage(s->file, pg->index, &pg->layers, &pg->layer_count, &annotations, &pg->page)))
        pg->page = nullptr;
    *out = pg.release();
    return SIO_OK;
}

int32_t ts_close(void* p) {
    TiffSource* s = tsource_of(p);
    if (s == nullptr) return check_head(p, tiff_source_tag, Direction::source);
    if (s->file != nullptr) tfxClose(s->file);
    s->head.self = nullptr;
    delete s;
    return SIO_OK;
}

// 1 for a page of one image: one layer, or a bilevel page whose one image the library puts
// in the mask layer; 2 for a page of several layers.
int32_t layer_word(const TiffPage& pg) {
    return pg.layer_count == 1 || (pg.layer_count == 2 && pg.layers[0] == 0 && pg.layers[1] == 1) ? 1 : 2;
}

int32_t choose_layer(TiffPage& pg) {
    if (pg.layer_count < 2) return pg.layer = 1, SIO_OK;
    if (pg.layers[1] != 0 && pg.layers[0] == 0) return pg.layer = 2, SIO_OK;
    for (std::uint32_t i = 0; i < pg.layer_count; ++i)
        if (pg.layers[i] != 0) return pg.layer = i + 1, SIO_OK;
    return SIO_INTERNAL;
}

// How the engine's reader gives a page the library has no raster for.
enum class EngineForm { wide, inks, alpha };

// The engine's TIFF reader for the page: 16-bit RGB or grey samples (the library's type 0)
// narrowed to 8 bits; four 8-bit samples (type 10), inks or RGB with alpha, interleaved by
// pixel. 6 for any other layout.
int32_t engine_chain(const TiffPage& pg, OpChain& chain, EngineForm* form) {
    const std::uint32_t type = pg.wide ? pg.library_type : pg.type, space = pg.wide ? pg.library_space : pg.space;
    EngineOp read;
    int page = pg.index + 1;  // the reader counts pages from 1
    if (read.start("readtif", {word("filename:s"), word(pg.source->source->path), 0, word("page:i"), word(&page), 0}) != 1)
        return SIO_INTERNAL;
    chain.add(std::move(read));
    const QEngHeaderStruct* h = chain.output();
    if (h == nullptr || h->compression != 0 || h->extraParts != 0 || h->dims[0] != pg.width || h->dims[1] != pg.height)
        return SIO_UNSUPPORTED;
    const unsigned parts = h->imageParts + h->maskParts;
    bool same_depth = true;
    for (unsigned i = 1; i < parts && i < QENG_HDR_MAX_PARTS; ++i) same_depth &= h->bitsPerSample[i] == h->bitsPerSample[0];
    EngineOp next;
    if (type == TFX_TYPE_UNKNOWN && h->maskParts == 0 && (h->imageParts == 1 || h->imageParts == 3) &&
        h->bitsPerSample[0] == 16) {
        *form = EngineForm::wide;
        if (start_convert(next, chain.outputs(), 8) != 1) return SIO_INTERNAL;
    } else if (type == TFX_TYPE_CMYK8 && same_depth && h->bitsPerSample[0] == 8 &&
               ((h->imageParts == 4 && h->maskParts == 0 && space == TFX_CS_SEPARATED) ||
                (h->imageParts == 3 && h->maskParts == 1 && space == TFX_CS_RGB))) {
        *form = h->imageParts == 4 ? EngineForm::inks : EngineForm::alpha;
        if (start_interleave(next, chain.outputs(), 1) != 1) return SIO_INTERNAL;
    } else {
        return SIO_UNSUPPORTED;
    }
    chain.add(std::move(next));
    return SIO_OK;
}

int32_t read_facts_once(TiffPage& pg);

// The page's facts from its directory: raster information and attributes need no pixels,
// and a copy of the page's strips never decodes it.
int32_t read_tiff_facts(TiffPage& pg) {
    if (pg.facts_read) return pg.facts_rc;
    pg.facts_read = true;
    pg.facts_rc = read_facts_once(pg);
    return pg.facts_rc;
}

int32_t read_facts_once(TiffPage& pg) {
    if (pg.page == nullptr || choose_layer(pg) != SIO_OK) return SIO_INTERNAL;
    std::int32_t x = 0, y = 0;
    std::uint32_t rps = 0;
    TfxImage* image = nullptr;
    if (!tfx_ok(tfxReadGetImageInfo(pg.page, pg.layer, 0, &x, &y, &pg.x_res, &pg.y_res, &pg.width, &pg.height, &rps,
                                    &pg.compression, &pg.type, pg.colours.data(), &image)) ||
        image == nullptr || !tfx_ok(tfxReadGetImageParam(image, &pg.space)))
        return SIO_INTERNAL;
    pg.image = image;
    if (pg.type == TFX_TYPE_UNKNOWN || pg.type == TFX_TYPE_CMYK8) {
        // A sample layout the library makes no raster of: the engine's reader may know it.
        OpChain chain;
        EngineForm form{};
        if (int32_t rc = engine_chain(pg, chain, &form)) return rc;
        const bool rgb = form != EngineForm::wide || chain.output()->imageParts == 3;
        chain.end();
        pg.wide = true;
        pg.library_type = pg.type;
        pg.library_space = pg.space;
        pg.type = rgb ? TFX_TYPE_RGB8 : TFX_TYPE_GREY8;
        pg.space = rgb ? TFX_CS_RGB : TFX_CS_BLACK_IS_ZERO;
    }
    return SIO_OK;
}

// A page the library makes no raster of, read by the engine's reader into an 8-bit raster.
int32_t read_wide_page(TiffPage& pg) {
    OpChain chain;
    EngineForm form{};
    if (int32_t rc = engine_chain(pg, chain, &form)) return rc;
    const int32_t x_res = int32_t(pg.x_res << 16), y_res = int32_t(pg.y_res << 16);
    if (form == EngineForm::wide) return read_chain_raster(chain, pg.ipw, x_res, y_res, &pg.raster);
    return four_samples_raster(chain, pg.ipw, int32_t(pg.width), int32_t(pg.height), x_res, y_res,
                               form == EngineForm::inks ? FourSamples::inks : FourSamples::alpha, &pg.raster);
}

// A palette page's index raster (replaced on success) as an RGB raster of its colours.
int32_t expand_palette(TiffPage& pg, Pixr** raster) {
    PixrColormap* map = nullptr;
    if (pixrCreateColormap(pg.ipw, 256, &map) != 0) return SIO_NO_MEMORY;
    struct MapFree {
        IPWState* ipw;
        PixrColormap** map;
        ~MapFree() { pixrDestroyColormap(ipw, map); }
    } free_map{pg.ipw, &map};
    // Entries hold red, green and blue in their first three bytes, as the map lists them.
    auto* entries = reinterpret_cast<std::uint8_t*>(map->entries);
    for (std::size_t i = 0; i < 256; ++i) std::memcpy(entries + 4 * i, pg.colours.data() + 3 * i, 3);
    Pixr* rgb = nullptr;
    if (pixrPaletteToRGB(pg.ipw, *raster, nullptr, map, &rgb) != 0) return SIO_IPC;
    pixrDestroy(pg.ipw, raster);
    *raster = rgb;
    return SIO_OK;
}

int32_t read_tiff_page(TiffPage& pg) {
    if (pg.read) return pg.raster != nullptr ? SIO_OK : SIO_INTERNAL;
    pg.read = true;
    if (int32_t rc = read_tiff_facts(pg)) return rc;
    if (pg.wide) return read_wide_page(pg);
    if (read_tiff_facts(pg) != SIO_OK || !tfx_ok(tfxReadBeginImage(pg.image, 0))) return SIO_INTERNAL;
    struct End {
        TfxImage* image;
        ~End() { tfxReadEndImage(image); }
    } end{pg.image};
    const std::uint32_t c = pg.compression;
    // The library does not decode LZW and PackBits strips: the engine's reader reads the page.
    const bool by_engine = c == TFX_COMP_LZW || c == TFX_COMP_PACKBITS;
    const bool whole = c == TFX_COMP_34667 || c == TFX_COMP_34673 || c == TFX_COMP_JBIG || c == TFX_COMP_JBIG_T43;
    Strips strips{pg.image, {}};
    for (std::uint32_t row = 0; !by_engine && row < pg.height;) {
        Strip s;
        std::uint32_t index = 0, capacity = 0;
        if (!tfx_ok(tfxReadGetStripInfo(pg.image, whole ? 0 : row, &index, &s.first, &s.rows))) return SIO_INTERNAL;
        if (whole) {
            s.first = 0;
            s.rows = pg.height;
        }
        if (s.rows == 0 || s.first != row) return SIO_INTERNAL;
        const TfxResult r = tfxReadRawStrip(pg.image, s.first, s.rows, &s.data, &capacity, &s.bytes);
        strips.list.push_back(s);
        if (!tfx_ok(r)) return SIO_INTERNAL;
        row = s.first + s.rows;
    }
    const TypeFacts f = facts_of_type(pg.type);
    if (f.depth == 0) return SIO_INTERNAL;
    Pixr* raster = nullptr;
    // The engine's reader gives a 4-bit palette's indexes a byte each.
    const int32_t depth = by_engine && pg.type == TFX_TYPE_PALETTE4 ? 8 : f.depth;
    if (pixrCreate(pg.ipw, int32_t(pg.width), int32_t(pg.height), depth, int32_t(pg.x_res << 16),
                   int32_t(pg.y_res << 16), 32, f.channels, f.model, nullptr, &raster))
        return SIO_INTERNAL;
    // A bilevel raster holds 1 for black whatever the file's photometry; every other one
    // reads 0 as black.
    const std::uint32_t option = pg.type != TFX_TYPE_BILEVEL ? TFX_DECODE_GREY_SENSE : 0;
    if (by_engine && tfxReadPageByEngine(pg.source->source->path, std::uint32_t(pg.index), pg.ipw, raster) != 0) {
        pixrDestroy(pg.ipw, &raster);
        return SIO_INTERNAL;
    }
    for (const Strip& s : strips.list) {
        std::uint32_t done = 0;
        if (tfxReadPagePixr(pg.ipw, pg.image, c, pg.type, option, s.data, s.bytes, s.first, pg.width, s.rows, raster,
                            &done) != TFX_OK) {
            pixrDestroy(pg.ipw, &raster);
            return SIO_INTERNAL;
        }
    }
    if (pg.type == TFX_TYPE_PALETTE4 || pg.type == TFX_TYPE_PALETTE8) {
        // The strips give colour-map indexes, which no sink reads as pixels: the page's
        // raster is the colours they stand for.
        const int32_t rc = expand_palette(pg, &raster);
        if (rc != SIO_OK) {
            pixrDestroy(pg.ipw, &raster);
            return rc;
        }
    }
    pg.raster = raster;
    return SIO_OK;
}

int32_t tp_info(void* p, SioRasterInfo* info) {
    TiffPage* pg = tpage_of(p);
    if (pg == nullptr || info == nullptr) return SIO_BAD_PARAMETER;
    if (int32_t rc = read_tiff_facts(*pg)) return rc;
    // A palette page is handed out as its colours (read_tiff_page): its facts are an RGB page's.
    const bool palette = pg->type == TFX_TYPE_PALETTE4 || pg->type == TFX_TYPE_PALETTE8;
    const std::uint32_t type = palette ? std::uint32_t(TFX_TYPE_RGB8) : pg->type;
    *info = SioRasterInfo{int32_t(pg->width), int32_t(pg->height), int32_t(pg->x_res), int32_t(pg->y_res),
                          facts_of_type(type).bits, int32_t(pg->compression), int32_t(type),
                          int32_t(palette ? std::uint32_t(TFX_CS_RGB) : pg->space)};
    return SIO_OK;
}

int32_t tp_attributes(void* p, SioAttributes* a) {
    TiffPage* pg = tpage_of(p);
    if (pg == nullptr || a == nullptr) return SIO_BAD_PARAMETER;
    if (int32_t rc = read_tiff_facts(*pg)) return rc;
    const bool palette = pg->type == TFX_TYPE_PALETTE4 || pg->type == TFX_TYPE_PALETTE8;
    const int32_t bits = facts_of_type(palette ? std::uint32_t(TFX_TYPE_RGB8) : pg->type).bits, comp = int32_t(pg->compression);
    const int32_t xr = int32_t(pg->x_res), yr = int32_t(pg->y_res);
    a->documentType = 1;
    a->pageFileMode = 2;
    a->orientation = orientation_of(pg->width, pg->height, xr, yr);
    a->layer = layer_word(*pg);
    if (bits == 1) {
        a->binary = SioPart{1, comp, 0, 0, xr, yr};
        a->contone = SioPart{};
    } else {
        a->contone = SioPart{bits, comp, 100, 0, xr, yr};
        a->binary = SioPart{0, comp, 0, 0, xr, yr};
    }
    return SIO_OK;
}

int32_t tp_free(void* p) {
    TiffPage* pg = tpage_of(p);
    if (pg == nullptr) return SIO_BAD_PARAMETER;
    pg->head.self = nullptr;
    delete pg;
    return SIO_OK;
}

int32_t tp_pixr(void* p, Pixr** out) {
    TiffPage* pg = tpage_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    if (int32_t rc = read_tiff_page(*pg)) return rc;
    *out = pg->raster;
    return SIO_OK;
}

int32_t tp_native(void* p, void** out) { return raster_as_native(p, tp_pixr, out); }

int32_t tp_binary(void* p, Pixr** out) {
    TiffPage* pg = tpage_of(p);
    if (pg == nullptr || out == nullptr) return SIO_BAD_PARAMETER;
    return cached_binary(pg->ipw, p, tp_pixr, &pg->binary, out);
}

// ---- Layered TIFF sink ----

struct TiffSink {
    FormatHead head;
    SioSink* sink = nullptr;
    TfxLibrary* library = nullptr;
    std::unique_ptr<FileStream> stream;
    TfxWriteFile* file = nullptr;
    std::uint8_t kind = 6, file_class = TFX_CLASS_STRIPPED;
    bool broken = false;  // a per-page open failed: no page goes out any more
    int32_t written = 0;
};

TiffSink* tsink_of(void* s) {
    return check_head(s, tiff_sink_tag, Direction::sink) == SIO_OK ? static_cast<TiffSink*>(s) : nullptr;
}

int32_t open_write(TiffSink& k, const char* name) {
    k.stream = std::make_unique<FileStream>();
    k.stream->file = std::fopen(name, "wb+");
    if (k.stream->file == nullptr) return SIO_WRITE_ERROR;
    if (!tfx_ok(tfxWriteOpen(k.library, k.stream.get(), k.kind, k.file_class, cb_read, cb_write, cb_seek, cb_seek_end,
                             cb_tell, &k.file))) {
        k.file = nullptr;
        k.stream.reset();
        return SIO_WRITE_ERROR;
    }
    return SIO_OK;
}

int32_t close_write(TiffSink& k) {
    int32_t rc = SIO_OK;
    if (k.file != nullptr && !tfx_ok(tfxClose(k.file))) rc = SIO_WRITE_ERROR;
    k.file = nullptr;
    if (k.stream && k.stream->file != nullptr && std::fclose(k.stream->file) != 0) rc = SIO_WRITE_ERROR;
    if (k.stream) k.stream->file = nullptr;
    k.stream.reset();
    return rc;
}

int32_t write_raster(TiffSink& k, Pixr* raster, const SioAttributes& target, IPWState* ipw) {
    int32_t channels = 0, stride = 0, height = 0, width = 0, xr = 0, yr = 0, model = 0, depth = 0;
    if (pixrGetChannelCount(ipw, raster, &channels) || pixrGetStride(ipw, raster, &stride) ||
        pixrGetHeight(ipw, raster, &height) || pixrGetWidth(ipw, raster, &width) ||
        pixrGetResolution(ipw, raster, &xr, &yr) || pixrGetColorModel(ipw, raster, &model) ||
        pixrGetDepth(ipw, raster, &depth))
        return SIO_WRITE_ERROR;
    std::vector<const std::uint8_t*> origin;
    for (int32_t c = 0; c < channels; ++c) {
        Pixr* ch = nullptr;
        void* o = nullptr;
        if (pixrGetChannel(ipw, raster, c, &ch) || pixrGetImageOrigin(ipw, ch, &o)) return SIO_WRITE_ERROR;
        origin.push_back(static_cast<const std::uint8_t*>(o));
    }
    TfxPage* page = nullptr;
    if (!tfx_ok(tfxWriteAddPage(k.file, -1, &page))) return SIO_WRITE_ERROR;
    const std::uint32_t type = channels > 1 ? 7 : depth >= 2 ? 3 : 1;
    TfxImage* image = nullptr;
    const auto dpi = [](int32_t v) { return std::uint32_t((std::int64_t(v) + 0x8000) / 65536); };
    if (!tfx_ok(tfxWriteSetPageInfo(page, 2, type, 0, 0, dpi(xr), dpi(yr), std::uint32_t(width),
                                    std::uint32_t(height), std::uint32_t(height), nullptr, &image)))
        return SIO_WRITE_ERROR;
    std::uint32_t compression = std::uint32_t(depth == 1 ? target.binary.compression : target.contone.compression);
    // A page taken as it comes may bring a coding the library only reads (LZW, PackBits):
    // its pixels are written with the nearest coding that loses nothing.
    if (depth == 1 && compression != TFX_COMP_NONE && compression != TFX_COMP_CCITT_RLE &&
        compression != TFX_COMP_G3_1D && compression != TFX_COMP_G3_2D && compression != TFX_COMP_G4)
        compression = TFX_COMP_G4;
    if (depth != 1 && compression != TFX_COMP_NONE && compression != TFX_COMP_JPEG) compression = TFX_COMP_NONE;
    std::uint32_t space = model == 1 ? TFX_CS_RGB : model == 2 ? TFX_CS_SEPARATED : model == 3 ? TFX_CS_CIELAB
                          : model == 7 ? TFX_CS_YCBCR : 0;
    if (space == TFX_CS_RGB && compression == TFX_COMP_JPEG && target.subtype == 0) {
        space = TFX_CS_YCBCR;
        if (!tfx_ok(tfxWriteSetSubsampling(image, 2, 2))) return SIO_WRITE_ERROR;
    }
    std::uint32_t flags = compression == TFX_COMP_JPEG ? std::uint32_t(TFX_BEGIN_COLOUR_JPEG) : 0;
    if (channels == 1 && depth == 8) flags += TFX_BEGIN_BLACK_IS_ZERO;
    std::uint32_t quality = std::uint32_t(std::max(0, target.contone.quality));
    std::uint32_t first = 0, taken = 0;
    if (!tfx_ok(tfxWriteBeginImage(image, flags, &compression, &quality, &space)) ||
        !tfx_ok(tfxWritePixr(image, origin.data(), stride, &first, std::uint32_t(height), 0, &taken)) ||
        !tfx_ok(tfxWriteEndImage(image)) || !tfx_ok(tfxWriteEndPage(page)))
        return SIO_WRITE_ERROR;
    return SIO_OK;
}

// The page's raster, a layered page flattened first; owned set when made here.
int32_t raster_of_page(SioPage* page, Pixr** raster, bool* owned) {
    *raster = nullptr;
    *owned = false;
    if (page->nativeKind == 2) {
        QipImage* image = nullptr;
        bool image_owned = false;
        if (int32_t rc = image_of_page(page, &image, &image_owned)) return rc;
        const int32_t rc = qip::render_to_raster(page->state->ipw, image, raster);
        if (image_owned) qip::free_image(image);
        *owned = rc == SIO_OK;
        return rc;
    }
    if (!page->ops.getPixr) return SIO_INTERNAL;
    return page->ops.getPixr(page->pageState, raster);
}

int32_t tiff_write(void* s, SioPage* page, const SioAttributes* target) {
    TiffSink* k = tsink_of(s);
    if (k == nullptr) return check_head(s, tiff_sink_tag, Direction::sink);
    if (page == nullptr || target == nullptr) return SIO_BAD_PARAMETER;
    if (k->broken) return SIO_WRITE_ERROR;
    const bool per_page = target->pageFileMode == 1;
    if (per_page) {
        if (k->file != nullptr) return SIO_WRITE_ERROR;
        char* named = nullptr;
        if (int32_t rc = SioNumberedName(k->sink->path, k->written + 1, "tif", &named)) return rc;
        std::unique_ptr<char, decltype(&std::free)> name{named, &std::free};
        if (open_write(*k, name.get()) != SIO_OK) {
            k->broken = true;
            return SIO_WRITE_ERROR;
        }
    }
    if (k->file == nullptr) return SIO_WRITE_ERROR;
    int32_t rc = SIO_OK;
    SioRasterInfo info{};
    bool copy = false;
    TiffSource* from = nullptr;
    if (page->source != nullptr && page->source->inputType == SIO_INPUT_TIFF) {
        from = tsource_of(page->source->formatState);
        rc = getSioRasterInfo(page, &info);
        // A plain TIFF takes no 4-bit palette nor 4- or 1-bit colour sample layouts: those
        // pages are coded afresh from their raster. Nor does any class this sink writes hold
        // a page of several layers, whose copy would bring them all: such a page is written
        // as its raster, the layer its source chose.
        const TiffPage* pg = tpage_of(page->pageState);
        const std::uint32_t t = pg != nullptr && !pg->wide && layer_word(*pg) == 1 ? pg->type : 0;
        const bool copyable = t == TFX_TYPE_BILEVEL || t == TFX_TYPE_GREY4 || t == TFX_TYPE_GREY8 ||
                              t == TFX_TYPE_PALETTE8 || t == TFX_TYPE_RGB8;
        copy = rc == SIO_OK && from != nullptr && copyable &&
               (info.compressed == target->binary.compression || info.compressed == target->contone.compression);
    }
    if (rc == SIO_OK && copy) {
        if (!tfx_ok(tfxWriteCopyPage(from->file, k->file, page->number - 1, -1, 1))) rc = SIO_WRITE_ERROR;
    } else if (rc == SIO_OK) {
        Pixr* raster = nullptr;
        bool owned = false;
        rc = raster_of_page(page, &raster, &owned);
        if (rc == SIO_OK) rc = write_raster(*k, raster, *target, page->state->ipw);
        if (owned) pixrDestroy(page->state->ipw, &raster);
    }
    if (per_page) {
        const int32_t closed = close_write(*k);
        if (rc == SIO_OK) rc = closed;
    } else if (rc != SIO_OK) {
        close_write(*k);
        k->broken = true;
    }
    if (rc == SIO_OK) ++k->written;
    return rc;
}

int32_t tiff_close(void* s) {
    TiffSink* k = tsink_of(s);
    if (k == nullptr) return check_head(s, tiff_sink_tag, Direction::sink);
    const int32_t rc = close_write(*k);
    k->head.self = nullptr;
    delete k;
    return rc;
}

// ---- Engine TIFF sink ----

struct EngineTiff {
    FormatHead head;
    SioSink* sink = nullptr;
    int32_t mode = 1, written = 0;
};

EngineTiff* etiff_of(void* s) {
    return check_head(s, engine_tiff_tag, Direction::sink) == SIO_OK ? static_cast<EngineTiff*>(s) : nullptr;
}

int32_t etiff_write(void* s, SioPage* page, const SioAttributes* target) {
    EngineTiff* k = etiff_of(s);
    if (k == nullptr) return check_head(s, engine_tiff_tag, Direction::sink);
    if (page == nullptr || target == nullptr) return SIO_BAD_PARAMETER;
    char* named = nullptr;
    if (k->mode == 1) {
        if (int32_t rc = SioNumberedName(k->sink->path, k->written + 1, "tif", &named)) return rc;
    } else {
        named = strdup(k->sink->path);
        if (named == nullptr) return SIO_NO_MEMORY;
    }
    std::unique_ptr<char, decltype(&std::free)> name{named, &std::free};
    qip::Merge merge;
    RowWriter rows;
    OpChain chain;
    QEngHeaderStruct** in = nullptr;
    double xr = 0, yr = 0;
    IPWState* ipw = page->state->ipw;
    if (page->nativeKind == 2) {
        QipImage* image = nullptr;
        bool owned = false;
        if (int32_t rc = image_of_page(page, &image, &owned)) return rc;
        qip::MergeOptions o;
        o.ipw = ipw;
        xr = image->xResolution;
        yr = image->yResolution;
        const int r = merge.start(image, o);
        if (owned) qip::free_image(image);
        if (r != 1) return SIO_INTERNAL;
        in = merge.headers();
        if (in[0]->interleave != QENG_INTERLEAVE_PIXEL && in[0]->bitsPerSample[0] >= 2) {
            EngineOp il;
            if (start_interleave(il, in, 1) != 1) return SIO_INTERNAL;
            chain.add(std::move(il));
            in = chain.outputs();
        }
    } else {
        Pixr* raster = nullptr;
        if (!page->ops.getPixr) return SIO_INTERNAL;
        if (int32_t rc = page->ops.getPixr(page->pageState, &raster)) return rc;
        if (int32_t rc = rows.start(ipw, raster, 1)) return rc;
        int32_t x = 0, y = 0;
        pixrGetResolution(ipw, raster, &x, &y);
        xr = std::floor((x + 0x8000) / 65536.0);
        yr = std::floor((y + 0x8000) / 65536.0);
        in = rows.headers();
    }
    const bool bilevel = in[0]->bitsPerSample[0] < 2;
    int ccitt = 4, quality = target->contone.quality, pagenum = k->written;
    std::vector<QEngWord> a{word("input:h"), word(in), 0, word("filename:s"), word(name.get()), 0};
    if (bilevel) a.insert(a.end(), {word("ccitt:i"), word(&ccitt), 0, word("miniswhite:"), 0});
    else a.insert(a.end(), {word("jpeg:"), 0, word("quality:i"), word(&quality), 0});
    a.insert(a.end(), {word("resolution:ff"), word(&xr), word(&yr), 0, word("inch:"), 0, word("pagenum:i"),
                       word(&pagenum), 0});
    if (k->mode == 2 && k->written > 0) a.insert(a.end(), {word("append:"), 0});
    EngineOp w;
    if (w.start("writetif", a) != 1) return SIO_INTERNAL;
    chain.add(std::move(w));
    const int32_t height = int32_t(in[0]->dims[1]);
    for (int32_t lines = 0; lines < height;) {
        QEngChunk c{};
        const int r = page->nativeKind == 2 ? merge.next(c) : (rows.next(c) == SIO_OK ? 1 : -1);
        if (r != 1) return SIO_INTERNAL;
        const int p = chain.pass(&c, nullptr);
        if (p != 1 && p != 2) return SIO_INTERNAL;
        lines += std::max(0, c.lines);
        if ((c.flags & QENG_CHUNK_LAST) && lines < height) return SIO_INTERNAL;
    }
    if (chain.end() != 1) return SIO_INTERNAL;
    ++k->written;
    return SIO_OK;
}

int32_t etiff_close(void* s) {
    EngineTiff* k = etiff_of(s);
    if (k == nullptr) return check_head(s, engine_tiff_tag, Direction::sink);
    k->head.self = nullptr;
    delete k;
    return SIO_OK;
}

}  // namespace

int32_t make_tiff_source(SioState* state, const char* path, int32_t type, SioSource** out) {
    auto s = std::make_unique<TiffSource>();
    s->head = {s.get(), tiff_source_tag, Direction::source};
    s->library = library_for(state);
    if (s->library == nullptr) return SIO_NO_MEMORY;
    const SioSourceOps ops{ts_count, ts_get_page, ts_close, tp_info, tp_attributes, tp_free, tp_pixr, tp_native,
                           tp_binary};
    if (int32_t rc = InitSioSourceWith(state, path, type, 1, &ops, s.get(), out)) return rc;
    s->source = *out;
    s.release();
    return SIO_OK;
}

int32_t make_tiff_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out) {
    auto k = std::make_unique<TiffSink>();
    k->head = {k.get(), tiff_sink_tag, Direction::sink};
    k->library = library_for(state);
    if (k->library == nullptr) return SIO_NO_MEMORY;
    k->kind = a->documentType == 1 ? 6 : 7;
    k->file_class = a->documentType == 1 ? TFX_CLASS_STRIPPED
                    : a->subtype == 3    ? TFX_CLASS_FX_S
                    : a->subtype == 4    ? TFX_CLASS_FX_F
                    : a->subtype == 5    ? TFX_CLASS_FX_C
                                         : TFX_CLASS_PLAIN;
    if (a->pageFileMode == 2 && open_write(*k, path) != SIO_OK) return SIO_WRITE_ERROR;
    const SioSinkOps ops{tiff_write, tiff_close};
    if (int32_t rc = InitSioSinkWith(state, path, a, 1, &ops, k.get(), out)) {
        close_write(*k);
        return rc;
    }
    k->sink = *out;
    k.release();
    return SIO_OK;
}

int32_t make_engine_tiff_sink(SioState* state, const char* path, const SioAttributes* a, SioSink** out) {
    auto k = std::make_unique<EngineTiff>();
    k->head = {k.get(), engine_tiff_tag, Direction::sink};
    k->mode = a->pageFileMode == 2 ? 2 : 1;
    const SioSinkOps ops{etiff_write, etiff_close};
    if (int32_t rc = InitSioSinkWith(state, path, a, 1, &ops, k.get(), out)) return rc;
    k->sink = *out;
    k.release();
    return SIO_OK;
}

}  // namespace convpipe::sio
