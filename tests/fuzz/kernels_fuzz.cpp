// The convolution family on arbitrary kernel texts, tag maps, arguments and headers:
// filter, blur and pyramid either refuse or run to the image's end. The first line gives
//   op depth parts width height flags a b
// (op 0 filter, 1 blur, 2 pyramid; flags: 1 pixel interleave, 2 a window, 4 "fast",
// 8 a mask part, 16 a tag plane whose map is the text's last "|" segment, 32 "sigma" a,
// 64 "gaussian" a b, 128 "bias" b - 128, 256 "separations" a; blur and pyramid take
// a - 8 and b - 8 as their sizes); the text follows, its "|" segments filter's kernels,
// always given inline. Dimensions and kernel grids are capped so a run stays small.
// Seeds: seeds/kernels, written by make_kernels_seeds.py.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<QEngWord>;

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

const char* const op_names[] = {"filter", "blur", "pyramid"};

// Runs the operation fed two lines a call, then empty last chunks while output still
// comes (a windowed operation owes its look-ahead); every loop is bounded.
void run(const char* name, const Words& args, QEngHeaderStruct* in, const Bytes& image) {
    QEngHeaderStruct* list[2] = {in, nullptr};
    Words argv = {w("input:h"), w(list), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) == 1) {
        fuzzreach::mark();
        const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(in));
        const std::uint32_t height = in->dims[1];
        bool ok = true;
        for (std::uint32_t at = 0; at < height && ok; at += 2) {
            const std::uint32_t n = std::min<std::uint32_t>(2, height - at);
            Bytes chunk(image.begin() + long(at * line), image.begin() + long((at + n) * line));
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            c->data = chunk.data();
            c->bytes = int(chunk.size());
            c->lines = int(n);
            c->flags = at + n >= height ? QENG_CHUNK_LAST : 0;
            const int p = QEngCallProcess(st);
            ok = p == 1 || p == 2;
        }
        for (int k = 0; k < 16 && ok; ++k) {
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            c->flags = QENG_CHUNK_LAST;
            const int p = QEngCallProcess(st);
            const QEngChunk* o = st->outChunks[0];
            ok = (p == 1 || p == 2) && o != nullptr && o->lines > 0;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
}

// False when a kernel text names a grid too large for a quick run.
bool small_kernel(const std::string& text) {
    long width = 0, height = 0;
    if (std::sscanf(text.c_str(), "%ld %ld", &width, &height) < 2) return true;
    return std::labs(width) <= 64 && std::labs(height) <= 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzengine::ready() || size > (1u << 14)) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = all.find('\n');
    if (eol == std::string_view::npos) return 0;
    unsigned op = 0, depth = 0, parts = 0, width = 0, height = 0, flags = 0, a = 0, b = 0;
    const std::string first(all.substr(0, eol));
    if (std::sscanf(first.c_str(), "%u %u %u %u %u %u %u %u", &op, &depth, &parts, &width, &height, &flags, &a, &b) !=
        8)
        return 0;
    std::string text(all.substr(eol + 1));
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    std::vector<std::string> segments;
    for (std::size_t at = 0; segments.size() < 4;) {
        const std::size_t bar = text.find('|', at);
        // A leading blank keeps every kernel inline, never a file name.
        segments.push_back(" " + text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    std::string map;
    if ((flags & 16) != 0 && segments.size() > 1) {
        map = segments.back().substr(1);
        segments.pop_back();
    }
    for (const std::string& s : segments)
        if (!small_kernel(s)) return 0;

    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    h->type = QENG_HDR_TYPE_INTERNAL;
    const unsigned depths[] = {8, 16, 4};
    h->imageParts = 1 + parts % 3;
    h->maskParts = (flags & 8) != 0 ? 1 : 0;
    h->extraParts = (flags & 16) != 0 ? 1 : 0;
    const unsigned all_parts = h->imageParts + h->maskParts + h->extraParts;
    h->interleave = (flags & 1) != 0 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    for (unsigned p = 0; p < all_parts; ++p)
        h->bitsPerSample[p] = p >= h->imageParts + h->maskParts && h->interleave == QENG_INTERLEAVE_SCANLINE ? 8 : depths[depth % 3];
    h->dimCount = 2;
    h->dims[0] = 1 + width % 48;
    h->dims[1] = 1 + height % 12;
    if (QEngHeaderFillInBytes(h) <= 0) return 0;
    if ((flags & 16) != 0) {
        const std::string tags = "[ID]\nformat: internal\n\n[OmegaSegmentation]\nch0..val1: Function.Picture\n"
                                 "ch0..val2: Function.Text\n\n[End]\n";
        std::string t = tags;
        QEngIO* io = QEngIO_Str(t.data(), intptr_t(t.size()));
        if (io != nullptr) {
            (void)QEHdrRead(io, &h->rest);
            io->close(io);
        }
    }
    const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(h));
    Bytes image(line * h->dims[1]);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 37 + 11 + (i >> 5));

    static int win[4] = {2, 1, 9, 4};
    int sigma = int(a % 40), gw = int(a % 40), gh = int(b % 40), bias = int(b) - 128, sep = int(a % 4);
    int sx = int(a) - 8, sy = int(b) - 8;
    Words args;
    if ((flags & 2) != 0 && op % 3 != 2) args.insert(args.end(), {w("window:wi"), w(win), 0});
    switch (op % 3) {
    case 0:
        if (segments.size() == 1) {
            // An empty text leaves the default kernel (or the gaussian) in force.
            if (segments[0].find_first_not_of(' ') != std::string::npos)
                args.insert(args.end(), {w("file:s"), w(segments[0].c_str()), 0});
        } else {
            args.push_back(w("filter:#s"));
            for (const std::string& s : segments) args.push_back(w(s.c_str()));
            args.push_back(0);
        }
        if (flags & 4) args.insert(args.end(), {w("fast:"), 0});
        if (flags & 32) args.insert(args.end(), {w("sigma:#i"), w(&sigma), 0});
        if (flags & 64) args.insert(args.end(), {w("gaussian:ii"), w(&gw), w(&gh), 0});
        if (flags & 128) args.insert(args.end(), {w("bias:i"), w(&bias), 0});
        if (flags & 256) args.insert(args.end(), {w("separations:#i"), w(&sep), 0});
        if (!map.empty()) args.insert(args.end(), {w("omegatag:s"), w(map.c_str()), 0});
        break;
    case 1:
        args.insert(args.end(), {w("size:ii"), w(&sx), w(&sy), 0});
        if (flags & 256) args.insert(args.end(), {w("separations:#i"), w(&sep), 0});
        break;
    default:
        args.insert(args.end(), {w("size:ii"), w(&sx), w(&sy), 0});
        if (!map.empty()) args.insert(args.end(), {w("omegatag:s"), w(map.c_str()), 0});
        break;
    }
    run(op_names[op % 3], args, h, image);
    QEHdrFree(h->rest);
    return 0;
}
