// The colour edits on arbitrary input: xyzzy's map texts (read alone, and run over the
// image), and an image header text ("Photometry" map and transparency, "Raster"
// orientation) with its pixels through invert, xyzzy, degif, inklimit, keycolor and hlc.
// The first line gives
//   bits width height flags parts frame x y w h
// (flags: 1 pixel interleave, 2 a mask part, 4 mapped, 8 a framed raster core "pixr"
// header, 16 "ignoremap:" (hlc: "presentation:"), 32 "seps:" 0 and 9 (hlc: "hlcout:"),
// 64 "maskseps:" 1, 128 "mask:" for xyzzy, 256 pseudo: the map text is its record file,
// the image grey; parts the image parts; frame the pixr frame; x y w h a window; x is also
// inklimit's limit). The header text follows, then the map text up to a zero byte, then
// the pixels. Dimensions are capped so a run stays small. Seeds: seeds/colouredit,
// written by make_colouredit_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/headers/hdr.h"
#include "ops/colour/xyzzy.h"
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

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Runs an operation over one image, fed three stored lines a call. Every call takes input
// or ends, so the loop is bounded.
void run(const char* name, Words args, QEngHeaderStruct* in, std::uint32_t stored, std::size_t lead, const Bytes& rows) {
    QEngHeaderStruct* list[2] = {in, nullptr};
    Words argv = {w("input:h"), w(list), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) == 1) {
        fuzzreach::mark();
        const int line = QEngHeaderGetTotalBytes(in);
        bool ok = line > 0;
        for (std::uint32_t at = 0; at < stored && ok; at += 3) {
            const std::uint32_t n = std::min<std::uint32_t>(3, stored - at);
            Bytes chunk(lead, 0);
            chunk.insert(chunk.end(), rows.begin() + long(at) * line, rows.begin() + long(at + n) * line);
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            c->data = chunk.data();
            c->bytes = int(chunk.size());
            c->lines = int(n);
            c->flags = at + n >= stored ? QENG_CHUNK_LAST : 0;
            const int r = QEngCallProcess(st);
            ok = r == 1 || r == 2;
            std::fill(chunk.begin(), chunk.end(), 0xA5);  // the producer's buffer is gone
        }
    }
    if (st != nullptr) QEngCallEnd(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzengine::ready() || size > (1u << 16)) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = all.find('\n');
    if (eol == std::string_view::npos) return 0;
    unsigned bits = 0, width = 0, height = 0, flags = 0, parts = 0, frame = 0;
    int win[4] = {};
    const std::string first(all.substr(0, eol));
    if (std::sscanf(first.c_str(), "%u %u %u %u %u %u %d %d %d %d", &bits, &width, &height, &flags, &parts, &frame,
                    &win[0], &win[1], &win[2], &win[3]) != 10)
        return 0;
    QEHdr* hdr = nullptr;
    std::size_t used = 0;
    if (imgforge::hdr::read_string(all.substr(eol + 1), &hdr, &used) != 1) return 0;
    const std::string_view rest = all.substr(eol + 1 + used);
    const std::size_t zero = rest.find('\0');
    const std::string map_text(rest.substr(0, zero));
    const std::string_view pixels = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);

    {
        std::vector<imgforge::colour_ops::XyzzyColour> ins, outs;
        std::string error;
        (void)imgforge::colour_ops::parse_xyzzy_map(map_text, ins, outs, error);
    }

    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    h->rest = hdr;
    const bool pixr = (flags & 8) != 0;
    h->type = pixr ? QENG_HDR_TYPE_PIXR : QENG_HDR_TYPE_INTERNAL;
    const bool pseudo = (flags & 256) != 0;
    h->photometry = pseudo ? 1 : (flags & 4) != 0 ? 11 : 2;
    h->imageParts = 1 + parts % 4;
    h->maskParts = (flags & 2) != 0 ? 1 : 0;
    for (unsigned p = 0; p < 5; ++p) h->bitsPerSample[p] = 1 + (bits - 1) % 16;
    h->dimCount = pixr ? 4 : 2;
    h->dims[0] = 1 + width % 96;
    h->dims[1] = 1 + height % 20;
    const std::uint32_t f = pixr ? frame % 40 : 0;
    h->dims[2] = f;
    h->dims[3] = pixr ? frame / 40 % 8 : 0;  // the lead of every chunk
    h->interleave = (flags & 1) != 0 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    if (pixr) {
        h->alignment = 4;
        for (unsigned p = 0; p < h->imageParts + h->maskParts; ++p)
            h->bytesPerLine[p] = ((h->dims[0] + 2 * f) * h->bitsPerSample[p] + 31) / 32 * 4;
    }
    if (pixr || QEngHeaderFillInBytes(h) > 0) {
        const int line = QEngHeaderGetTotalBytes(h);
        const std::uint32_t stored = h->dims[1] + 2 * f;
        Bytes image(std::size_t(std::max(line, 0)) * stored, 0);
        if (!pixels.empty()) std::memcpy(image.data(), pixels.data(), std::min(image.size(), pixels.size()));

        QEngWin window{win[0], win[1], win[2], win[3]};
        int seps[2] = {0, 9}, one = 1;
        Words invert_args = {w("window:wi"), w(&window), 0};
        if (flags & 16) invert_args.insert(invert_args.end(), {w("ignoremap:"), 0});
        if (flags & 32) invert_args.insert(invert_args.end(), {w("seps:#i"), w(&seps[0]), w(&seps[1]), 0});
        if (flags & 64) invert_args.insert(invert_args.end(), {w("maskseps:#i"), w(&one), 0});
        run("invert", invert_args, h, stored, h->dims[3], image);
        if (!pixr) {
            // A text without a space would be taken for a file name.
            const std::string inline_map = " " + map_text;
            Words xyzzy_args = {w("mapfile:s"), w(inline_map.c_str()), 0};
            if (flags & 128) xyzzy_args.insert(xyzzy_args.end(), {w("mask:"), 0});
            if ((flags & 4) == 0) xyzzy_args.insert(xyzzy_args.end(), {w("window:wi"), w(&window), 0});
            run("xyzzy", xyzzy_args, h, stored, 0, image);
            run("degif", {}, h, stored, 0, image);
            Words inklimit_args = {w("limit:i"), w(&win[0]), 0};
            run("inklimit", inklimit_args, h, stored, 0, image);
            run("keycolor", {w("window:wi"), w(&window), 0}, h, stored, 0, image);
            Words hlc_args = {w("window:wi"), w(&window), 0};
            if (flags & 16) hlc_args.insert(hlc_args.end(), {w("presentation:"), 0});
            if (flags & 32) hlc_args.insert(hlc_args.end(), {w("hlcout:"), 0});
            run("hlc", hlc_args, h, stored, 0, image);
        }
        if (pseudo && !pixr) {
            // pseudo reads its records from a file only; one file a process, rewritten.
            static const std::string records = "/tmp/colouredit_fuzz_records." + std::to_string(::getpid());
            std::ofstream(records, std::ios::binary | std::ios::trunc) << map_text;
            run("pseudo", {w("file:s"), w(records.c_str()), 0}, h, stored, 0, image);
            std::remove(records.c_str());
        }
    }
    QEHdrFree(h->rest);
    return 0;
}
