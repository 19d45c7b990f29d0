// Fuzzes the text inputs of halftone, makedot and steinberg. The first line names what
// the rest is: "dot" (a dot file), "pattern" (a pattern file; a line "----" parts it from
// a level file), "strdot" (dot strings, one a line), "hdrstr" (a screen list, then lines
// "name value" of QLBHints fields), "cmap" (a colour-map file) or "makedot" (a pattern;
// "----" parts it from a level file). Each run screens or maps a small image made from the
// input's bytes, or writes a dot file. Seeds: seeds/halftone, the texts of the tests.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "scratch.h"

namespace {

const std::string& scratch() {
    static const fuzzscratch::Folder dir("/tmp/halftone_fuzz.XXXXXX", "/tmp");
    return dir.path;
}

std::string put(const std::string& name, const std::string& text) {
    const std::string path = scratch() + "/" + name;
    fuzzscratch::put(path, text);
    return path;
}

// Runs op over a small image of parts 8-bit image parts (and one tag plane) filled from
// seed, in two chunks.
void run(const char* op, std::vector<QEngWord> words, unsigned parts, bool tags, const std::string& seed,
         QEHdr* rest = nullptr) {
    const unsigned width = 9, lines = 6;
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    h.extraParts = tags ? 1 : 0;
    for (unsigned p = 0; p < parts + h.extraParts; ++p) h.bitsPerSample[p] = 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = lines;
    h.photometry = parts == 3 ? QENG_COLOR_SRGB : QENG_COLOR_GRAY_LINEAR;
    h.rest = rest;
    if (QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)) <= 0) {
        QEHdrFree(rest);
        return;
    }
    QEngHeaderStruct* list[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(list), 0};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) == 1 && st->inChunks != nullptr) {
        fuzzreach::mark();
        const std::size_t line = std::size_t(width) * (parts + h.extraParts);
        std::vector<unsigned char> rows(line * lines);
        for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = seed.empty() ? 0 : static_cast<unsigned char>(seed[k % seed.size()]);
        for (int c = 0; c < 2; ++c) {
            QEngChunk* in = st->inChunks[0];
            *in = QEngChunk{};
            in->data = rows.data() + std::size_t(c) * line * 3;
            in->lines = 3;
            in->bytes = int(line * 3);
            if (c == 1) in->flags = QENG_CHUNK_LAST;
            if (st->processPoint(st) != 1) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    if (!fuzzengine::ready()) return 0;
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = all.find('\n');
    const std::string kind = all.substr(0, nl), body = nl == std::string::npos ? "" : all.substr(nl + 1);
    const std::size_t cut = body.find("----\n");
    const std::string first = body.substr(0, cut), second = cut == std::string::npos ? "" : body.substr(cut + 5);
    std::deque<std::string> texts;
    auto text = [&](const std::string& t) {
        texts.push_back(t);
        return QEngWord(texts.back().c_str());
    };
    if (kind == "dot") {
        run("halftone", {QEngWord("dot:#s"), text(put("in.dot", body)), 0}, 2, true, body);
    } else if (kind == "pattern") {
        const QEngWord pat = text(put("in.pat", first)), lev = text(put("in.lev", second));
        run("halftone", {QEngWord("pat:#s"), pat, 0}, 1, false, body);
        run("halftone", {QEngWord("pat:#s"), pat, 0, QEngWord("lev:#s"), lev, 0}, 1, true, body);
    } else if (kind == "strdot") {
        std::istringstream in(body);
        std::vector<QEngWord> argv = {QEngWord("strdot:#s")};
        for (std::string l; std::getline(in, l) && argv.size() <= 16;) argv.push_back(text(l));
        if (argv.size() == 1) return 0;
        int h = 2;
        argv.insert(argv.end(), {0, QEngWord("hiaddr:i"), QEngWord(&h), 0, QEngWord("nostrip:"), 0});
        run("halftone", argv, 1, true, body);
    } else if (kind == "hdrstr") {
        std::istringstream in(body);
        std::string screens;
        std::getline(in, screens);
        QEHdr* rest = QEHdrSetHeaderParam(nullptr, "Render", "screens", screens.c_str());
        for (std::string l; std::getline(in, l);) {
            const std::size_t sp = l.find(' ');
            if (sp == std::string::npos || sp == 0) continue;
            rest = QEHdrSetHeaderParam(rest, "QLBHints", l.substr(0, sp).c_str(), l.substr(sp + 1).c_str());
        }
        run("halftone", {QEngWord("hdrstr:ss"), text("Render"), text("screens"), 0}, 1, false, body, rest);
    } else if (kind == "cmap") {
        const std::string map = put("in.map", body);
        run("steinberg", {QEngWord("cmap:s"), text(map), 0}, 3, false, body);
        run("steinberg", {QEngWord("cmap:s"), text(map), 0, QEngWord("random:"), 0}, 3, true, body);
    } else if (kind == "makedot") {
        const std::string pat = put("in.pat", first), lev = put("in.lev", second), out = scratch() + "/out.dot";
        for (int with_level = 0; with_level < 2; ++with_level) {
            std::vector<QEngWord> argv = {QEngWord("pattern:s"), text(pat), 0, QEngWord("dot:s"), text(out), 0};
            if (with_level) argv.insert(argv.end(), {QEngWord("level:s"), text(lev), 0, QEngWord("bits16:"), 0});
            argv.push_back(QENG_ARGV_END);
            QEngState* st = nullptr;
            if (QEngCallInitByName("makedot", argv.data(), &st) == 1) st->processPoint(st);
            if (st != nullptr) QEngCallEnd(st);
            // What it wrote is a dot file halftone reads.
            run("halftone", {QEngWord("dot:#s"), text(out), 0}, 1, false, body);
        }
    }
    return 0;
}
