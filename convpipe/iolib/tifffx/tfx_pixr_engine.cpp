// Pages whose strips the library does not decode itself (LZW, PackBits): read whole by the
// engine's TIFF reader, bound by its export name, and copied into the page raster.
// Exports tfxReadPageByEngine.
//
// The reader gives black as 0 at every depth, pixel-interleaved colour, and its lines top
// to bottom in chunks. The copy puts each row's bytes into the raster's word order; a
// bilevel raster then has its image width inverted, so that 1 is black there as in the
// pages decoded strip by strip, while the frame and the bits past the width stay white.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "tfxpixr.h"

namespace {

constexpr int32_t engine_ok = 0, engine_unstarted = 1, engine_failed = 2;
// A reader that keeps answering without lines has stopped; it is not waited for.
constexpr int idle_calls = 64;

struct StateEnd {
    QEngState* st = nullptr;
    ~StateEnd() {
        if (st != nullptr) QEngCallEnd(st);
    }
};

struct Target {
    int32_t channels = 0, width = 0, height = 0, depth = 0, stride = 0;
    std::uint8_t* origin[3] = {};
    std::size_t row_bytes = 0;   // bytes of one channel row's pixels
    std::size_t word_bytes = 0;  // the whole 32-bit words they lie in
};

bool describe(IPWState* st, Pixr* raster, Target& t) {
    if (pixrGetChannelCount(st, raster, &t.channels) || pixrGetWidth(st, raster, &t.width) ||
        pixrGetHeight(st, raster, &t.height) || pixrGetDepth(st, raster, &t.depth))
        return false;
    if ((t.channels != 1 && t.channels != 3) || t.width < 1 || t.height < 1) return false;
    if (t.channels == 3 ? t.depth != 8 : t.depth < 1 || t.depth > 8) return false;
    const std::uint64_t bits = std::uint64_t(t.width) * std::uint64_t(t.depth);
    t.row_bytes = std::size_t((bits + 7) / 8);
    t.word_bytes = std::size_t((bits + 31) / 32 * 4);
    for (int32_t c = 0; c < t.channels; ++c) {
        Pixr* ch = nullptr;
        void* origin = nullptr;
        int32_t stride = 0;
        if (pixrGetChannel(st, raster, c, &ch) || pixrGetImageOrigin(st, ch, &origin) ||
            pixrGetStride(st, ch, &stride))
            return false;
        if (origin == nullptr || stride < 0 || std::size_t(stride) < t.word_bytes) return false;
        t.origin[c] = static_cast<std::uint8_t*>(origin);
        t.stride = stride;
    }
    return true;
}

// The reader's stream must be the raster's page as it stands; one part lies the same way
// in either interleave.
bool matches(const QEngHeaderStruct* h, const Target& t) {
    if (h == nullptr || h->dimCount < 2 || h->compression != 0 || h->maskParts != 0 || h->extraParts != 0)
        return false;
    if (h->dims[0] != std::uint32_t(t.width) || h->dims[1] != std::uint32_t(t.height) ||
        h->imageParts != std::uint32_t(t.channels))
        return false;
    for (int32_t c = 0; c < t.channels; ++c)
        if (h->bitsPerSample[c] != std::uint32_t(t.depth)) return false;
    return h->interleave == QENG_INTERLEAVE_PIXEL || (t.channels == 1 && h->interleave == QENG_INTERLEAVE_SCANLINE);
}

// Copies one line into the raster's row y: the row's words are cleared first, so nothing
// of an earlier page shows past the width.
void put_line(const Target& t, const std::uint8_t* line, int32_t y) {
    const std::ptrdiff_t at = std::ptrdiff_t(y) * t.stride;
    for (int32_t c = 0; c < t.channels; ++c) std::memset(t.origin[c] + at, 0, t.word_bytes);
    if (t.channels == 1) {
        std::memcpy(t.origin[0] + at, line, t.row_bytes);
    } else {
        std::uint8_t* dst[3] = {t.origin[0] + at, t.origin[1] + at, t.origin[2] + at};
        for (std::size_t x = 0; x < std::size_t(t.width); ++x)
            for (int c = 0; c < 3; ++c) dst[c][x] = line[3 * x + std::size_t(c)];
    }
    for (int32_t c = 0; c < t.channels; ++c) pixrSwapWordBytes(t.origin[c] + at, t.word_bytes, 1);
}

int32_t read_by_engine(const char* file_name, uint32_t page_index, IPWState* st, Pixr* raster) {
    Target t;
    if (file_name == nullptr || raster == nullptr || page_index >= 0x7fffffffu || !describe(st, raster, t))
        return engine_unstarted;
    QEngFunc found = nullptr;
    if (QEngRetrieveFunc("QEngReadTif", "imgforge", &found) != 1 || found == nullptr) return engine_unstarted;
    const auto init = reinterpret_cast<QEngInitPoint>(found);
    int page = int(page_index) + 1;  // the reader counts pages from 1
    QEngWord argv[] = {reinterpret_cast<QEngWord>("filename:s"), reinterpret_cast<QEngWord>(file_name), 0,
                       reinterpret_cast<QEngWord>("page:i"), reinterpret_cast<QEngWord>(&page), 0,
                       QENG_ARGV_END};
    StateEnd run;
    if (QEngCallInit(init, argv, &run.st) != 1 || run.st == nullptr || run.st->outHeaders == nullptr)
        return engine_unstarted;
    const QEngHeaderStruct* h = run.st->outHeaders[0];
    if (!matches(h, t)) return engine_unstarted;
    const int total = QEngHeaderGetTotalBytes(h);
    const std::size_t line_bytes = total > 0 ? std::size_t(total) : 0;
    if (line_bytes < t.row_bytes * std::size_t(t.channels)) return engine_unstarted;
    int32_t rows = 0;
    for (int idle = 0; rows < t.height;) {
        const int r = QEngCallProcess(run.st);
        if (r != 1 && r != 2) return engine_failed;
        const QEngChunk* c = run.st->outChunks != nullptr ? run.st->outChunks[0] : nullptr;
        const int32_t lines = c != nullptr ? std::min(std::max(c->lines, 0), t.height - rows) : 0;
        if (lines > 0) {
            if (c->data == nullptr || c->bytes < 0 || std::size_t(c->bytes) / line_bytes < std::size_t(lines))
                return engine_failed;
            for (int32_t k = 0; k < lines; ++k) put_line(t, c->data + std::size_t(k) * line_bytes, rows + k);
            rows += lines;
            idle = 0;
        } else if ((c != nullptr && (c->flags & QENG_CHUNK_LAST)) || ++idle > idle_calls) {
            return engine_failed;
        }
        if (rows < t.height && c != nullptr && (c->flags & QENG_CHUNK_LAST)) return engine_failed;
    }
    if (t.depth == 1 && pixrInvertRows(st, raster, 0, t.height) != 0) return engine_failed;
    return engine_ok;
}

}  // namespace

int32_t tfxReadPageByEngine(const char* fileName, uint32_t pageIndex, IPWState* state, Pixr* raster) {
    try {
        return read_by_engine(fileName, pageIndex, state, raster);
    } catch (...) {
        return engine_failed;
    }
}
