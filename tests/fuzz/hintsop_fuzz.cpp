// The tag and hint operations on arbitrary headers and texts: tags lists, adds, deletes,
// sets or clears a tag, and hints attaches, combines (two images), sets, removes, changes,
// strips, replaces or compacts, each on an 8-bit grey image with omega parts whose header
// text carries "OmegaSegmentation", "TagDefinitions" or a "QLBHints" dictionary. The
// first line gives
//   width height omegas depth flags tagop hintop
// (omegas 0 to 3 omega parts of depth 8, or 4 for the first one with flag 4; flags: 1 a
// window, 2 a fractional window, 8 "hintpreserve:", 16 "omegadelete:", 32 an attach text,
// 64 the hint text given); then three lines: the tag text, the hint text, the second tag or
// attach text; then the header text, then the pixels. Dimensions are capped so a run stays
// small. Seeds: seeds/hintsop, written by make_hintsop_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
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
#include "qeng_tags.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<QEngWord>;

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Runs an operation over the image (count copies side by side), fed three lines a call.
// Every call takes input or ends, so the loop is bounded.
void run(const char* name, Words args, QEngHeaderStruct* h, const Bytes& rows, int count) {
    std::vector<QEngHeaderStruct*> list(std::size_t(count), h);
    list.push_back(nullptr);
    Words argv = {w("input:h"), w(list.data()), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(name, argv.data(), &st) == 1;
    if (ok) {
        fuzzreach::mark();
        const int line = QEngHeaderGetTotalBytes(h);
        const std::uint32_t height = h->dims[1];
        for (std::uint32_t at = 0; at < height && ok && line > 0; at += 3) {
            const std::uint32_t n = std::min<std::uint32_t>(3, height - at);
            std::vector<Bytes> chunks(static_cast<std::size_t>(count));
            for (int i = 0; i < count && st->inChunks != nullptr && st->inChunks[i] != nullptr; ++i) {
                chunks[std::size_t(i)].assign(rows.begin() + long(at) * line, rows.begin() + long(at + n) * line);
                QEngChunk* c = st->inChunks[i];
                *c = QEngChunk{};
                c->data = chunks[std::size_t(i)].data();
                c->bytes = int(chunks[std::size_t(i)].size());
                c->lines = int(n);
                c->flags = at + n >= height ? QENG_CHUNK_LAST : 0;
            }
            const int r = QEngCallProcess(st);
            ok = r == 1 || r == 2;
            for (Bytes& b : chunks) std::fill(b.begin(), b.end(), 0xA5);  // the producer's buffer is gone
        }
    }
    if (st != nullptr) QEngCallEnd(st);
}

std::string_view next_line(std::string_view& s) {
    const std::size_t eol = s.find('\n');
    const std::string_view line = s.substr(0, eol);
    s = eol == std::string_view::npos ? std::string_view() : s.substr(eol + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzengine::ready() || size > (1u << 16)) return 0;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::string first(next_line(all));
    unsigned width = 0, height = 0, omegas = 0, depth = 0, flags = 0, tagop = 0, hintop = 0;
    if (std::sscanf(first.c_str(), "%u %u %u %u %u %u %u", &width, &height, &omegas, &depth, &flags, &tagop, &hintop) != 7)
        return 0;
    const std::string tag_text(next_line(all)), hint_text(next_line(all)), other_text(next_line(all));
    QEHdr* hdr = nullptr;
    std::size_t used = 0;
    if (imgforge::hdr::read_string(all, &hdr, &used) != 1) return 0;
    const std::string_view pixels = all.substr(used);

    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    h->rest = hdr;
    h->type = QENG_HDR_TYPE_INTERNAL;
    h->photometry = 1;
    h->imageParts = 1;
    h->extraParts = omegas % 4;
    h->bitsPerSample[0] = 8;
    for (unsigned p = 1; p <= h->extraParts; ++p) h->bitsPerSample[p] = 8;
    if ((flags & 4) != 0 && h->extraParts > 0) h->bitsPerSample[1] = 1 + depth % 16;
    h->dimCount = 2;
    h->dims[0] = 1 + width % 96;
    h->dims[1] = 1 + height % 20;
    if (QEngHeaderFillInBytes(h) > 0) {
        const int line = QEngHeaderGetTotalBytes(h);
        Bytes image(std::size_t(line) * h->dims[1], 0);
        if (!pixels.empty()) std::memcpy(image.data(), pixels.data(), std::min(image.size(), pixels.size()));

        static const char* const kinds[] = {"parts", "family", "tags", "map", "channel"};
        const char* tag_ops[] = {"list:s", "add:s", "delete:s", "set:s", "unset:s"};
        const unsigned t = tagop % 5;
        run("tags", {w(tag_ops[t]), w(t == 0 ? kinds[hintop % 5] : tag_text.c_str()), 0}, h, image, 1 + int(flags & 1));

        const QEngWin window{int(width % 7), int(height % 5), int(1 + depth % 9), int(1 + flags % 6)};
        const QEngFWin fwindow{(width % 10) / 10.0, (height % 10) / 10.0, 0.5, 0.7};
        Words args;
        const char* ops[] = {"combine:", "set:", "remove:s", "change:ss", "strip:", "replace:", "compact:", nullptr};
        const unsigned o = hintop % 8;
        if (o == 2) args = {w(ops[o]), w(tag_text.c_str()), 0};
        else if (o == 3) args = {w(ops[o]), w(tag_text.c_str()), w(other_text.c_str()), 0};
        else if (ops[o] != nullptr) args = {w(ops[o]), 0};
        if (flags & 64) args.insert(args.end(), {w("hint:s"), w(hint_text.c_str()), 0});
        if (flags & 32) args.insert(args.end(), {w("attach:#s"), w(other_text.c_str()), 0});
        if (flags & 1) args.insert(args.end(), {w("window:wi"), w(&window), 0});
        if (flags & 2) args.insert(args.end(), {w("fwindow:wf"), w(&fwindow), 0});
        if (flags & 8) args.insert(args.end(), {w("hintpreserve:"), 0});
        if (flags & 16) args.insert(args.end(), {w("omegadelete:"), 0});
        run("hints", args, h, image, o == 0 ? 2 : 1);
    }
    QEHdrFree(h->rest);
    QEngReleaseTagDefinitions();
    return 0;
}
