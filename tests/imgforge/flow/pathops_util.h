// What the data-path operation tests share: raster headers, a driver that feeds several
// inputs in steps and collects every output, netpbm files for ImageMagick, and a graph
// run through the graph's own ports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../codecs/op_runner.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qflow.h"
#include "testsupport.h"

namespace pathtest {

using Bytes = std::vector<unsigned char>;
using optest::hs;

inline QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// A raster of parts parts of one depth with masks and omegas behind the image parts.
inline QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, unsigned lines,
                                int interleave = QENG_INTERLEAVE_SCANLINE, unsigned align = 0, unsigned masks = 0,
                                unsigned omegas = 0) {
    QEngGenericHeader h = optest::raster(depth, parts, pixels, lines, interleave, align);
    h.maskParts = masks;
    h.extraParts = omegas;
    for (unsigned i = 0; i < parts + masks + omegas; ++i) h.bitsPerSample[i] = depth;
    EXPECT_GE(QEngHeaderFillInBytes(hs(h)), 0);
    return h;
}

inline std::size_t line_bytes(const QEngHeaderStruct* h) { return std::size_t(QEngHeaderGetTotalBytes(h)); }

// Deterministic bytes, different for every seed.
inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes v(n);
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 11);
    }
    return v;
}

// One input of a driven operation: its header and image bytes (whole lines).
struct Input {
    QEngHeaderStruct* header;
    Bytes image;
    unsigned images = 1;  // image holds this many images of equal size, one after another
};

struct Run {
    int init = 0;
    int process = 1;  // the first process result other than 1 and 2
    std::string message;
    std::vector<Bytes> outs;
    std::vector<int> out_lines;
    std::vector<int> out_marks;  // per output: the marks its chunks carried, or-ed
    std::vector<optest::HeaderPtr> headers;
};

// Inits name over the inputs' headers plus args, then feeds every input step lines a call
// (0: whole images), each input ending with the last mark; calls on with empty inputs
// until no output comes. Every output chunk is collected.
inline Run drive(const char* name, const std::vector<QEngWord>& args, const std::vector<Input>& inputs,
                 unsigned step) {
    Run r;
    std::vector<QEngHeaderStruct*> list;
    for (const auto& in : inputs) list.push_back(in.header);
    list.push_back(nullptr);
    std::vector<QEngWord> argv = {w("input:h"), w(list.data()), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName(name, argv.data(), &st);
    if (st == nullptr) return r;
    if (const char* m = QEngGetErrorMsg(st)) r.message = m;
    if (r.init != 1) {
        QEngCallEnd(st);
        return r;
    }
    const int outputs = std::max(st->numOutputs, 0);
    r.outs.resize(std::size_t(outputs));
    r.out_lines.assign(std::size_t(outputs), 0);
    r.out_marks.assign(std::size_t(outputs), 0);
    for (int k = 0; k < outputs; ++k)
        if (st->outHeaders != nullptr && st->outHeaders[k] != nullptr)
            r.headers.emplace_back(st->outHeaders[k]->copy(st->outHeaders[k]));
    std::vector<std::size_t> lines, at(inputs.size(), 0);
    for (const auto& in : inputs) lines.push_back(in.image.size() / std::max<std::size_t>(line_bytes(in.header), 1));
    auto collect = [&]() {
        bool any = false;
        for (int k = 0; k < outputs; ++k) {
            const QEngChunk* o = st->outChunks[k];
            if (o == nullptr) continue;
            if (o->bytes > 0 && o->data != nullptr) r.outs[std::size_t(k)].insert(r.outs[std::size_t(k)].end(), o->data, o->data + o->bytes);
            if (o->lines > 0 || o->bytes > 0) any = true;
            r.out_lines[std::size_t(k)] += o->lines;
            r.out_marks[std::size_t(k)] |= o->flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
        }
        return any;
    };
    std::vector<bool> done(inputs.size(), false);
    for (int call = 0; call < 100000; ++call) {
        std::vector<Bytes> chunks(inputs.size());
        bool fed = false;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            QEngChunk* c = st->inChunks[i];
            *c = QEngChunk{};
            if (done[i]) continue;
            const std::size_t lb = line_bytes(inputs[i].header);
            // A chunk never crosses the end of an image, which it marks.
            const std::size_t per_image = lines[i] / std::max(inputs[i].images, 1u);
            const std::size_t image_end = per_image == 0 ? lines[i] : (at[i] / per_image + 1) * per_image;
            const std::size_t n = std::min<std::size_t>(step == 0 ? lines[i] : step, image_end - at[i]);
            chunks[i].assign(inputs[i].image.begin() + long(at[i] * lb), inputs[i].image.begin() + long((at[i] + n) * lb));
            c->data = chunks[i].empty() ? nullptr : chunks[i].data();
            c->bytes = int(chunks[i].size());
            c->lines = int(n);
            at[i] += n;
            if (at[i] >= lines[i]) {
                c->flags = QENG_CHUNK_LAST;
                done[i] = true;
            } else if (at[i] == image_end) {
                c->flags = QENG_CHUNK_END_IMAGE;
            }
            fed = true;
        }
        const int p = QEngCallProcess(st);
        // Input the operation kept must have been copied.
        for (auto& c : chunks) std::fill(c.begin(), c.end(), 0xA5);
        for (std::size_t i = 0; i < inputs.size(); ++i) *st->inChunks[i] = QEngChunk{};
        if (p != 1 && p != 2) {
            r.process = p;
            if (const char* m = QEngGetErrorMsg(st)) r.message = m;
            break;
        }
        const bool any = collect();
        if (!fed && !any) break;
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

// The message of an init of name over headers (none: no "input:h" entry) that is
// refused with -1, or "init gave N" for any other result.
inline std::string refusal(const char* name, const std::vector<QEngHeaderStruct*>& headers) {
    std::vector<QEngHeaderStruct*> list = headers;
    list.push_back(nullptr);
    std::vector<QEngWord> argv;
    if (!headers.empty()) argv = {w("input:h"), w(list.data()), 0};
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    const int r = QEngCallInitByName(name, argv.data(), &st);
    std::string m = r == -1 && st != nullptr && QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "init gave " + std::to_string(r);
    if (st != nullptr) QEngCallEnd(st);
    return m;
}

// ---- netpbm files for ImageMagick: grey (one plane) or colour (three planes) ----

// Writes planes (each w x h samples of depth 8 or 16, 16-bit samples in the engine's
// little-endian order) as a PGM or PPM.
inline void write_pnm(const std::filesystem::path& file, const std::vector<Bytes>& planes, unsigned width,
                      unsigned height, unsigned depth) {
    std::ofstream f(file, std::ios::binary);
    f << (planes.size() == 1 ? "P5" : "P6") << "\n" << width << " " << height << "\n" << (depth == 16 ? 65535 : 255) << "\n";
    const std::size_t bytes = depth / 8;
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
        for (const Bytes& p : planes) {
            if (bytes == 1) {
                f.put(char(p[i]));
            } else {  // netpbm samples are big-endian
                f.put(char(p[2 * i + 1]));
                f.put(char(p[2 * i]));
            }
        }
}

// The separations of scanline-interleaved lines (each separation row sep_bytes long, the
// samples of width pixels at its start).
inline std::vector<Bytes> planes_of(const Bytes& image, unsigned width, unsigned height, unsigned seps,
                                    std::size_t sep_bytes, unsigned depth) {
    std::vector<Bytes> planes(seps);
    const std::size_t row = std::size_t(width) * depth / 8;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned s = 0; s < seps; ++s) {
            const auto* p = image.data() + (std::size_t(y) * seps + s) * sep_bytes;
            planes[s].insert(planes[s].end(), p, p + row);
        }
    return planes;
}

// ImageMagick's count of differing pixels between two images ("compare -metric AE"); -1
// when it could not compare.
inline long compare_ae(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::string out;
    testsupport::run("compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>&1", &out);
    try {
        return std::stol(out);
    } catch (...) {
        ADD_FAILURE() << "compare said: " << out;
        return -1;
    }
}

inline int magick(const std::string& args) { return testsupport::run("convert " + args + " 2>&1"); }

// ---- a graph run through its own ports ----

// Sends the inputs into the graph's input ports step lines at a time and drains output k
// every paces[k]-th sweep (the others wait); every output's bytes are collected. after
// each sweep is called for the tests that look in on the run. In the caller's thread
// (mode QFLOW_RUN_INLINE, a sweep is one scheduling pass) or on the run's threads (a sweep
// is a short sleep). True when the run completed.
inline bool run_ports(QFlow* g, const std::vector<Input>& inputs, unsigned step, const std::vector<int>& paces,
                      std::vector<Bytes>& outs, const std::function<void()>& after = {},
                      std::uint32_t mode = QFLOW_RUN_INLINE) {
    if (QFlow_PipeSetWDTimeout(g, mode == QFLOW_RUN_INLINE ? 0 : 60000) != 0 || QFlow_PipeRun(g, mode, nullptr, nullptr) != 0)
        return false;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (QFlow_PortSendHeader(g, int(i), inputs[i].header) != 0) return false;
    outs.assign(paces.size(), Bytes{});
    std::vector<std::size_t> sent(inputs.size(), 0);
    std::vector<bool> ended(paces.size(), false);
    std::vector<Bytes> keep;
    bool all_ended = false;
    for (int spin = 1; spin < 200000 && !all_ended; ++spin) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::size_t lb = line_bytes(inputs[i].header);
            const std::size_t lines = inputs[i].image.size() / lb;
            std::uint32_t status = 0;
            if (sent[i] > lines || QFlow_PortGetInputStatus(g, int(i), &status) != 0 || !(status & QFLOW_PORT_ROOM))
                continue;
            const std::size_t n = std::min<std::size_t>(step, lines - sent[i]);
            Bytes rows(inputs[i].image.begin() + long(sent[i] * lb), inputs[i].image.begin() + long((sent[i] + n) * lb));
            QEngChunk c{};
            c.data = rows.empty() ? nullptr : rows.data();
            c.bytes = c.capacity = int(rows.size());
            c.lines = int(n);
            c.flags = sent[i] + n >= lines ? QENG_CHUNK_LAST : 0;
            if (QFlow_PortSend(g, int(i), &c) != 0) return false;
            sent[i] += n;
            if (c.flags & QENG_CHUNK_LAST) sent[i] = lines + 1;
        }
        if (mode == QFLOW_RUN_INLINE) {
            if (QFlow_PipeProcess(g, 0) == 1) return false;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (after) after();
        all_ended = true;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (sent[i] <= inputs[i].image.size() / line_bytes(inputs[i].header)) all_ended = false;
        for (std::size_t k = 0; k < paces.size(); ++k) {
            if (ended[k]) continue;
            all_ended = false;
            if (spin % paces[k] != 0) continue;
            std::uint32_t status = 0;
            if (QFlow_PortGetOutputStatus(g, int(k), &status) != 0) return false;
            if (status & QFLOW_PORT_EMPTY) continue;
            QEngChunk c{};
            if (QFlow_PortRecv(g, int(k), &c) != 0) return false;
            if (c.bytes > 0) outs[k].insert(outs[k].end(), c.data, c.data + c.bytes);
            qeng_internal_aligned_free(c.data);
            if (c.flags & QENG_CHUNK_LAST) ended[k] = true;
        }
    }
    std::uint32_t complete = 0;
    if (mode == QFLOW_RUN_INLINE) QFlow_PipeProcess(g, 0);
    const bool ok = all_ended && QFlow_PipeWaitForComplete(g, 60000, &complete, nullptr) == 0 &&
                    (complete & QFLOW_STATUS_COMPLETE);
    QFlow_PipeCleanup(g);
    return ok;
}

// The graph's error text.
inline std::string graph_error(QFlow* g) {
    char* t = nullptr;
    std::string s;
    if (QFlow_PipeGetErrorMsg(g, &t) == 0 && t != nullptr) s = t;
    qeng_internal_free(t);
    return s;
}

}  // namespace pathtest
