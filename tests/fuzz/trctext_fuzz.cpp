// trc on arbitrary curve texts: knots and table texts, colormaps and information records.
// The first line gives
//   mode depth parts width height flags
// (mode 0 a knots text, 1 table texts (split at "|"), 2 a colormapped image whose
// "Photometry" "values" are the numbers of the first text line, then a knots text, 3 an
// information record whose field names are the first text line's words and whose bytes are
// the rest; flags: 1 pixel interleave, 2 a window, 4 "seps" 2); the text follows. A text is
// always given inline (it is made to hold a space), never as a file name. Dimensions are
// capped so a run stays small. Seeds: seeds/trctext.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<QEngWord>;

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

struct HeaderHold {
    QEngHeaderStruct* h = nullptr;
    ~HeaderHold() {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};

// Runs trc over the inputs, fed two lines a call with the record in the first; every call
// takes input or ends, so the loop is bounded.
void run(const Words& args, const std::vector<QEngHeaderStruct*>& inputs, const Bytes& image, const Bytes& record) {
    std::vector<QEngHeaderStruct*> list(inputs);
    list.push_back(nullptr);
    Words argv = {w("input:h"), w(list.data()), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("trc", argv.data(), &st) == 1) {
        fuzzreach::mark();
        const int line = QEngHeaderGetTotalBytes(inputs[0]);
        const std::uint32_t height = inputs[0]->dims[1];
        for (std::uint32_t at = 0; at < height; at += 2) {
            const std::uint32_t n = std::min<std::uint32_t>(2, height - at);
            Bytes chunk(image.begin() + long(at) * line, image.begin() + long(at + n) * line);
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            c->data = chunk.data();
            c->bytes = int(chunk.size());
            c->lines = int(n);
            c->flags = at + n >= height ? QENG_CHUNK_LAST : 0;
            Bytes rec;
            if (inputs.size() > 1) {
                QEngChunk* r = st->inChunks[1];
                *r = QEngChunk{};
                if (at == 0 && !record.empty()) {
                    rec = record;
                    r->data = rec.data();
                    r->bytes = int(rec.size());
                    r->lines = 1;
                }
                r->flags = QENG_CHUNK_LAST;
            }
            const int p = QEngCallProcess(st);
            if (p != 1 && p != 2) break;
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
    unsigned mode = 0, depth = 0, parts = 0, width = 0, height = 0, flags = 0;
    const std::string first(all.substr(0, eol));
    if (std::sscanf(first.c_str(), "%u %u %u %u %u %u", &mode, &depth, &parts, &width, &height, &flags) != 6) return 0;
    // A leading blank keeps every text inline.
    std::string text = " " + std::string(all.substr(eol + 1));
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());

    const unsigned depths[] = {1, 2, 4, 8, 16, 32};
    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    h->type = QENG_HDR_TYPE_INTERNAL;
    h->imageParts = 1 + parts % 4;
    for (unsigned p = 0; p < h->imageParts; ++p) h->bitsPerSample[p] = depths[depth % 6];
    h->dimCount = 2;
    h->dims[0] = 1 + width % 64;
    h->dims[1] = 1 + height % 8;
    h->interleave = (flags & 1) != 0 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    if (QEngHeaderFillInBytes(h) <= 0) return 0;
    const int line = QEngHeaderGetTotalBytes(h);
    Bytes image(std::size_t(line) * h->dims[1]);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i * 37 + 11);

    static int win[4] = {1, 1, 5, 3};
    static int two = 2;
    Words common;
    if (flags & 2) common.insert(common.end(), {w("window:wi"), w(win), 0});
    if (flags & 4) common.insert(common.end(), {w("seps:#i"), w(&two), 0});

    const std::size_t nl = text.find('\n');
    // The record's bytes as they come, zero bytes and all.
    const std::size_t raw_nl = all.find('\n', eol + 1);
    const std::string_view raw = raw_nl == std::string_view::npos ? std::string_view() : all.substr(raw_nl + 1);
    const std::string head = text.substr(0, nl), body = nl == std::string::npos ? std::string(" ") : " " + text.substr(nl + 1);
    switch (mode % 4) {
    case 0: {
        Words a = common;
        a.insert(a.end(), {w("knots:s"), w(text.c_str()), 0});
        run(a, {h}, image, {});
        break;
    }
    case 1: {
        std::vector<std::string> tables;
        std::size_t at = 0;
        while (tables.size() < 4) {
            const std::size_t bar = text.find('|', at);
            tables.push_back(" " + text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        Words a = common;
        a.push_back(w("trc:#s"));
        for (const std::string& t : tables) a.push_back(w(t.c_str()));
        a.push_back(0);
        run(a, {h}, image, {});
        break;
    }
    case 2: {
        h->photometry = 11;
        h->rest = QEHdrSetHeaderParam(h->rest, "Photometry", "values", head.c_str());
        Words a = common;
        a.insert(a.end(), {w("knots:s"), w(body.c_str()), 0});
        run(a, {h}, image, {});
        QEHdrFree(h->rest);
        h->rest = nullptr;
        break;
    }
    default: {
        // Fields "<name>:<count>i" for each word of the first line; the record is the rest.
        std::vector<std::string> specs, names;
        std::size_t at = 0;
        while (names.size() < 4) {
            while (at < head.size() && head[at] == ' ') ++at;
            if (at >= head.size()) break;
            const std::size_t end = std::min(head.find(' ', at), head.size());
            const std::string word = head.substr(at, end - at);
            at = end;
            specs.push_back(word);
            names.push_back(word.substr(0, word.find(':')));
        }
        std::vector<const char*> spec_list;
        for (const std::string& s : specs) spec_list.push_back(s.c_str());
        spec_list.push_back(nullptr);
        QEngInfoField** fields = nullptr;
        if (QEngParseInfoFields(spec_list.data(), &fields) != 1) break;
        QEngGenericHeader ig{};
        QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&ig));
        ig.type = QENG_HDR_TYPE_INFO;
        ig.dimCount = 2;
        ig.dims[0] = ig.dims[1] = 1;
        ig.bytesPerLine[0] = std::uint32_t(raw.size());
        HeaderHold info;
        info.h = QEngGenericHeaderCopy(reinterpret_cast<QEngHeaderStruct*>(&ig));
        if (info.h != nullptr) QEngWriteInfoFieldsToHdr(info.h, fields);
        QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
        if (info.h == nullptr) break;
        static int length = 4;
        Words a = common;
        a.push_back(w("fieldname_trc:#s"));
        for (const std::string& n : names) a.push_back(w(n.c_str()));
        a.push_back(0);
        if (flags & 8) a.insert(a.end(), {w("length:i"), w(&length), 0});
        run(a, {h, info.h}, image, Bytes(raw.begin(), raw.end()));
        break;
    }
    }
    return 0;
}
