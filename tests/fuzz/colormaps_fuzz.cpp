// The colormap operations on arbitrary mapped images: a header text whose "Photometry"
// section holds "map", "values", "model" and "transparency", its pixels through unmap,
// fastspace and maps (twice the image, combined), unmap's colour through fastspace and
// tomap, and tomap's colormap file. The first line gives
//   bits width height flags space method entries
// (flags: 1 pixel interleave, 2 a mask part, 4 "pixel:", 8 not mapped (rgbLinear), 16
// combine, 32 compact, 64 sort; space picks fastspace's destination; method maps's
// quantiser); the header text follows, then tomap's colormap file up to a zero byte, then
// the pixels. Dimensions are capped so a run stays small. Seeds: seeds/colormaps, written
// by make_colormaps_seeds.sh.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/headers/hdr.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<QEngWord>;

const char* const spaces[] = {"gray", "rgb", "yes", "cielab", "cmyk", "bgr", "sbgr", "ycbcr", "faxlab", "slum", "srgb", "xyz"};
const char* const methods[] = {"heckbert", "DIVERSE", "octree", "median"};

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

struct Result {
    QEngHeaderStruct* header = nullptr;  // a copy, owned
    Bytes rows;
    ~Result() {
        if (header != nullptr && header->free != nullptr) header->free(header);
    }
};

// Runs an operation over images side by side, fed three lines a call; the first output's
// header (copied) and rows. Every call takes input or ends, so the loop is bounded.
bool run(const char* name, Words args, const std::vector<QEngHeaderStruct*>& inputs, const std::vector<const Bytes*>& rows,
         Result* out) {
    std::vector<QEngHeaderStruct*> list(inputs);
    list.push_back(nullptr);
    Words argv = {w("input:h"), w(list.data()), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    const int init = QEngCallInitByName(name, argv.data(), &st);
    bool ok = init == 1;
    if (ok) {
        fuzzreach::mark();
        const std::uint32_t height = inputs[0]->dims[1];
        if (out != nullptr && st->outHeaders != nullptr && st->outHeaders[0] != nullptr)
            out->header = st->outHeaders[0]->copy(st->outHeaders[0]);
        for (std::uint32_t at = 0; at < height && ok; at += 3) {
            std::vector<Bytes> chunks(inputs.size());
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                const int line = QEngHeaderGetTotalBytes(inputs[i]);
                QEngChunk* c = st->inChunks[i];
                *c = QEngChunk{};
                if (line <= 0) continue;
                const std::uint32_t n = std::min<std::uint32_t>(3, height - at);
                chunks[i].assign(rows[i]->begin() + long(at) * line, rows[i]->begin() + long(at + n) * line);
                c->data = chunks[i].data();
                c->bytes = int(chunks[i].size());
                c->lines = int(n);
                c->flags = at + n >= height ? QENG_CHUNK_LAST : 0;
            }
            const int r = QEngCallProcess(st);
            ok = r == 1 || r == 2;
            const QEngChunk* o = ok && st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (out != nullptr && o != nullptr && o->data != nullptr && o->bytes > 0)
                out->rows.insert(out->rows.end(), o->data, o->data + o->bytes);
            for (Bytes& b : chunks) std::fill(b.begin(), b.end(), 0xA5);  // the producer's buffer is gone
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzengine::ready() || size > (1u << 16)) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = all.find('\n');
    if (eol == std::string_view::npos) return 0;
    unsigned bits = 0, width = 0, height = 0, flags = 0, space = 0, method = 0;
    int entries = 0;
    const std::string first(all.substr(0, eol));
    if (std::sscanf(first.c_str(), "%u %u %u %u %u %u %d", &bits, &width, &height, &flags, &space, &method, &entries) != 7)
        return 0;
    QEHdr* hdr = nullptr;
    std::size_t used = 0;
    if (imgforge::hdr::read_string(all.substr(eol + 1), &hdr, &used) != 1) return 0;
    const std::string_view rest = all.substr(eol + 1 + used);
    const std::size_t zero = rest.find('\0');
    const std::string_view cmap = rest.substr(0, zero);
    const std::string_view pixels = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);

    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    h->rest = hdr;
    h->type = QENG_HDR_TYPE_INTERNAL;
    h->photometry = (flags & 8) != 0 ? 2 : 11;
    h->imageParts = (flags & 8) != 0 ? 3 : 1;
    h->maskParts = (flags & 2) != 0 ? 1 : 0;
    // flag 128: every part a depth above the one before it
    for (unsigned p = 0; p < 4; ++p) h->bitsPerSample[p] = 1 + (bits - 1 + p * ((flags >> 7) & 1)) % 16;
    h->dimCount = 2;
    h->dims[0] = 1 + width % 128;
    h->dims[1] = 1 + height % 24;
    h->interleave = (flags & 1) != 0 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    if (QEngHeaderFillInBytes(h) > 0) {
        const int line = QEngHeaderGetTotalBytes(h);
        Bytes image(std::size_t(line) * h->dims[1], 0);
        if (!pixels.empty()) std::memcpy(image.data(), pixels.data(), std::min(image.size(), pixels.size()));

        Words pixel = (flags & 4) != 0 ? Words{w("pixel:"), 0} : Words{};
        Result colour;
        const bool unmapped = run("unmap", pixel, {h}, {&image}, &colour);
        run("fastspace", {w("outspace:s"), w(spaces[space % 12]), 0}, {h}, {&image}, nullptr);
        Words maps_args = {w("entries:i"), w(&entries), 0, w("mapmethod:s"), w(methods[method % 4]), 0,
                           w("attach:#s"), w("rgbLinear, 0 0 0, 255 255 255, 9 9 9"), 0};
        if (flags & 16) maps_args.insert(maps_args.end(), {w("combine:"), 0});
        if (flags & 32) maps_args.insert(maps_args.end(), {w("compact:"), 0});
        if (flags & 64) maps_args.insert(maps_args.end(), {w("sort:"), 0});
        run("maps", maps_args, {h, h}, {&image, &image}, nullptr);

        if (unmapped && colour.header != nullptr &&
            colour.rows.size() == std::size_t(std::max(QEngHeaderGetTotalBytes(colour.header), 0)) * colour.header->dims[1]) {
            run("fastspace", {w("outspace:s"), w(spaces[(space + 1) % 12]), 0}, {colour.header}, {&colour.rows}, nullptr);
            char name[] = "/tmp/colormaps_fuzz_XXXXXX";
            const int fd = mkstemp(name);
            if (fd >= 0) {
                const bool written = write(fd, cmap.data(), cmap.size()) == ssize_t(cmap.size());
                close(fd);
                if (written) run("tomap", {w("cmap:s"), w(name), 0}, {colour.header}, {&colour.rows}, nullptr);
                unlink(name);
            }
        }
    }
    QEHdrFree(h->rest);
    return 0;
}
