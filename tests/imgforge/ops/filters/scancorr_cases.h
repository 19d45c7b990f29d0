// What the tests of the scan-correction operations share: their NumPy models' cases (with
// the sample scans when present), raster headers of image and mask parts, and a driver that
// feeds chunks of chosen line counts and keeps what each call gave out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace scancorr {

using optest::Bytes;

// The cases a model writes; the sample scans' directory is its second argument.
inline std::vector<optest::Case> model_cases(const std::string& script) {
    testsupport::TempDir dir;
    const auto file = dir / "model.cases";
    if (!optest::run_model(optest::model_path(script), file.string() + " " + testsupport::corpus_dir().string()))
        return {};
    return optest::read_cases(file);
}

// A scanline raster of image parts then mask parts, all of depth bits.
inline QEngGenericHeader image(unsigned depth, unsigned parts, unsigned masks, unsigned width, unsigned lines) {
    QEngGenericHeader h = optest::raster(depth, parts + masks, width, lines);
    h.imageParts = parts;
    h.maskParts = masks;
    h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

struct Fed {
    int init = 0;
    std::string message;
    std::vector<int> results;  // of each process call
    std::vector<int> lines;    // output lines of each call
    Bytes rows;
};

// Runs op over one input, call k taking counts[k] lines (the last count repeats).
inline Fed feed(const optest::Op& op, QEngHeaderStruct* header, const Bytes& rows, const std::vector<int>& counts) {
    Fed f;
    QEngHeaderStruct* headers[2] = {header, nullptr};
    optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    const optest::Words entries = op.args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    f.init = QEngCallInitByName(op.name.c_str(), argv.data(), &st);
    if (st == nullptr) return f;
    if (const char* m = QEngGetErrorMsg(st)) f.message = m;
    const std::size_t unit = optest::line_bytes(*header);
    const std::size_t total = unit != 0 ? rows.size() / unit : 0;
    for (std::size_t at = 0, k = 0; f.init == 1 && at < total; ++k) {
        const std::size_t n = std::min<std::size_t>(std::size_t(counts[std::min(k, counts.size() - 1)]), total - at);
        Bytes chunk(rows.begin() + long(at * unit), rows.begin() + long((at + n) * unit));
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = chunk.data();
        c->bytes = int(chunk.size());
        c->lines = int(n);
        at += n;
        c->flags = at == total ? QENG_CHUNK_LAST : 0;
        f.results.push_back(QEngCallProcess(st));
        const QEngChunk* o = st->outChunks[0];
        f.lines.push_back(o->lines);
        if (o->lines > 0) f.rows.insert(f.rows.end(), o->data, o->data + o->bytes);
        if (f.results.back() != 1) break;
    }
    if (const char* m = QEngGetErrorMsg(st)) f.message = m;
    QEngCallEnd(st);
    return f;
}

}  // namespace scancorr
