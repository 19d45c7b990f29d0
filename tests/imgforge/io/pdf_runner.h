// Runs the PDF writer for the io tests and asks independent readers about its output:
// qpdf, poppler's pdfimages and pikepdf (pdf_judge.py).
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "core/memory.h"
#include "io_runner.h"
#include "qeng_colormap.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_shape.h"
#include "testsupport.h"

namespace pdftest {

using iotest::Bytes;
using iotest::entry;
using iotest::operator+;
using iotest::Words;
using iotest::w;
using testsupport::run;

inline std::string judge() {
    return testsupport::python() + " " +
           (testsupport::source_dir() / "tests/imgforge/io/pdf_judge.py").string() + " ";
}

inline std::string output(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command, &out), 0) << command;
    return out;
}

// One input image: pixel-interleaved rows of whole bytes.
struct Picture {
    unsigned width, height, bits, parts, mask_parts;
    int photometry;
    Bytes data;
};

// Rows of a pattern that changes in every pixel and sample.
inline Bytes pattern(unsigned width, unsigned height, unsigned bits, unsigned samples) {
    const std::size_t row = (std::size_t(width) * samples * bits + 7) / 8;
    Bytes b(row * height);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((i * 37 + i / row * 11) ^ 0x5A);
    if (bits == 16) return b;
    // Clear the pad bits of each row so the expected pixels are the written ones.
    const unsigned used = unsigned(std::size_t(width) * samples * bits % 8);
    if (used != 0)
        for (std::size_t r = 0; r < height; ++r) b[r * row + row - 1] &= static_cast<unsigned char>(0xFF00u >> used);
    return b;
}

struct Header {
    QEngGenericHeader h{};
    Header(const Picture& p, double resolution) {
        h = optest::raster(p.bits, p.parts + p.mask_parts, p.width, p.height,
                           p.parts + p.mask_parts > 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
        h.imageParts = p.parts;
        h.maskParts = p.mask_parts;
        h.photometry = p.photometry;
        h.byteOrder = 0;
        if (resolution != 0) h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "resolution", &resolution, 1, 1);
    }
    ~Header() { QEHdrFree(h.rest); }
    QEngHeaderStruct* get() { return optest::hs(h); }
};

struct WriteResult {
    int init = 0;
    int process = 1;
    int end = 1;
    std::string message;
};

// Runs writepdf with args over header, the data in chunks of step rows (0: whole), then
// ends it (which writes the file). Rows beyond `rows` are not sent.
inline WriteResult write_pdf(Words args, QEngHeaderStruct* header, const Bytes& data, unsigned step = 0,
                      long rows = -1) {
    WriteResult r;
    QEngHeaderStruct* list[2] = {header, nullptr};
    args = args + entry("input:h", {list});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("writepdf", args.data(), &st);
    if (st == nullptr) return r;
    if (r.init != 1) {
        r.message = iotest::message_of(st);
        r.end = QEngCallEnd(st);
        return r;
    }
    const std::size_t line = header->bytesPerLine[0];
    const std::size_t lines = rows >= 0 ? std::size_t(rows) : header->dims[1];
    const std::size_t per = step == 0 ? std::max<std::size_t>(lines, 1) : step;
    for (std::size_t at = 0; at < lines; at += per) {
        const std::size_t n = std::min(per, lines - at);
        Bytes chunk(data.begin() + long(at * line), data.begin() + long((at + n) * line));
        QEngChunk& c = *st->inChunks[0];
        c = QEngChunk{};
        c.data = chunk.data();
        c.bytes = int(chunk.size());
        c.lines = int(n);
        c.flags = at + n >= lines ? QENG_CHUNK_LAST : 0;
        const int p = QEngCallProcess(st);
        std::fill(chunk.begin(), chunk.end(), 0xA5);
        if (p != 1) {
            r.process = p;
            r.message = iotest::message_of(st);
            break;
        }
    }
    r.end = QEngCallEnd(st);
    return r;
}

// "type width height color comp bpc enc x-ppi" of each row of pdfimages -list.
inline std::vector<std::string> image_list(const std::string& pdf) {
    std::istringstream in(output("pdfimages -list " + pdf));
    std::string line;
    std::vector<std::string> rows;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < 2) continue;
        std::istringstream f(line);
        std::vector<std::string> c;
        for (std::string t; f >> t;) c.push_back(t);
        if (c.size() < 14) continue;
        rows.push_back(c[2] + " " + c[3] + " " + c[4] + " " + c[5] + " " + c[6] + " " + c[7] + " " + c[8] +
                       " " + c[12]);
    }
    return rows;
}

inline std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

inline std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
    return s;
}

// Writes data (rows of the header) as an internal file with writeint; the file is cut to
// keep bytes when keep is not negative.
inline void write_int(const std::string& path, QEngHeaderStruct* header, Bytes data, long keep = -1) {
    QEngHeaderStruct* list[2] = {header, nullptr};
    Words args = entry("filename:s", {path.c_str()}) + entry("input:h", {list});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("writeint", args.data(), &st), 1) << iotest::message_of(st);
    ASSERT_EQ(QEngProcessSI(st, data.data(), int(data.size()), int(header->dims[1])), 1);
    ASSERT_EQ(QEngCallEnd(st), 1);
    if (keep >= 0) {
        Bytes all = testsupport::read_file(path);
        all.resize(std::min<std::size_t>(all.size(), std::size_t(keep)));
        testsupport::write_file(path, all);
    }
}

// A header of a mapped image whose colormap is entries x channels values.
inline void give_colormap(QEngHeaderStruct* h, int entries, int channels, const char* model,
                          const std::vector<std::int32_t>& values) {
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_NE(cm, nullptr);
    ASSERT_EQ(QEngSetColormapData(cm, entries, channels, nullptr, model, values.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(h, cm), 1);
    cm->free(cm);
}

// Makes engine allocation 1, 2, ... of a run (a call giving its WriteResult) fail until one
// gets past its last allocation, which must succeed. Wherever the colormap failed to load,
// the message must say that memory ran out. The runs whose colormap load failed. Leaks are
// not judged: the document's objects that a failure elsewhere leaves are kept from the
// leak checker, which would otherwise report them to every later allocation walk.
template <class RunFn>
int walk_colormap_loads(RunFn run_once) {
    using namespace imgforge::memory_testing;
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler unjudged;
#endif
    const std::string text = "QEngWritePdf:  Error loading the colormap.";
    int met = 0;
    for (long n = 1; n < 100000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        const long before = allocation_count();
        fail_allocation(n);
        const WriteResult r = run_once();
        fail_allocation(0);
        if (allocation_count() - before < n) {
            EXPECT_TRUE(r.init == 1 && r.process == 1 && r.end == 1) << r.message;
            return met;
        }
        if (r.message.find(text) == std::string::npos) continue;
        ++met;
        EXPECT_NE(r.message.find("QE-06: " + text), std::string::npos) << r.message;
        EXPECT_NE(r.init, 1);
    }
    ADD_FAILURE() << "the run never got past its allocations";
    return met;
}

}  // namespace pdftest
