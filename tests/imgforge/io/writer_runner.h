// Rasters for the file writer tests and the runs that feed them to a writer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "io_runner.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"

namespace wtest {

using iotest::Bytes;
using iotest::Words;
using iotest::entry;
using iotest::operator+;

// An image of pattern samples in engine lines (each part padded to a byte) and its header.
struct Raster {
    QEngGenericHeader h{};
    Bytes data;
    std::size_t line_bytes = 0;

    Raster(unsigned bits, unsigned parts, unsigned w, unsigned hgt, int photometry, bool planar = false,
           unsigned masks = 0, unsigned seed = 1) {
        const unsigned all = parts + masks;
        h = optest::raster(bits, all, w, hgt, planar ? QENG_INTERLEAVE_SCANLINE : QENG_INTERLEAVE_PIXEL);
        h.imageParts = parts;
        h.maskParts = masks;
        h.photometry = photometry;
        h.byteOrder = 0;
        line_bytes = 0;
        const unsigned entries = h.interleave == QENG_INTERLEAVE_PIXEL ? 1 : all;
        for (unsigned p = 0; p < entries; ++p) line_bytes += h.bytesPerLine[p];
        data.resize(line_bytes * hgt);
        std::uint32_t s = seed * 2654435761u;
        for (unsigned y = 0; y < hgt; ++y) {
            std::size_t at = y * line_bytes;
            for (unsigned p = 0; p < entries; ++p) {
                const unsigned n = h.bytesPerLine[p];
                const unsigned samples = entries == 1 ? all : 1;
                const std::uint64_t used = std::uint64_t(w) * samples * bits;
                for (unsigned k = 0; k < n; ++k) {
                    // smooth with some noise, so that coders have something to do
                    s = s * 1103515245u + 12345u;
                    data[at + k] = static_cast<unsigned char>(k / samples + y + (k % samples) * 50 + ((s >> 16) & 3));
                }
                if (used % 8 != 0) data[at + used / 8] &= static_cast<unsigned char>(0xFF00u >> (used % 8));
                at += n;
            }
        }
    }
    ~Raster() { QEHdrFree(h.rest); }
    Raster(const Raster&) = delete;
    Raster& operator=(const Raster&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }

    void colormap(int entries, const std::vector<std::int32_t>& rgb) {
        QEngColormap* cm = QEngAllocColormap();
        ASSERT_NE(cm, nullptr);
        ASSERT_EQ(QEngSetColormapData(cm, entries, 3, nullptr, "sRGB", rgb.data(), 1), 1);
        ASSERT_EQ(QEngSaveColormap(get(), cm), 1);
        cm->free(cm);
    }
    void set(const char* section, const char* field, const char* value) {
        h.rest = QEHdrSetHeaderParam(h.rest, section, field, value);
    }
    void set(const char* section, const char* field, double value) {
        h.rest = QEHdrSetHeaderDoubles(h.rest, section, field, &value, 1, 1);
    }
};

// An argument vector from text: each token with a colon is a specifier, the tokens after it
// its values ("lzw: predictor:i 2 window:wi 3 2 40 30 asciitags:#s ARTIST x").
class Args {
public:
    explicit Args(const std::string& text) {
        std::istringstream in(text);
        std::vector<std::string> tokens;
        for (std::string t; in >> t;) tokens.push_back(t);
        for (std::size_t i = 0; i < tokens.size();) {
            const std::string spec = tokens[i++];
            std::vector<std::string> values;
            while (i < tokens.size() && tokens[i].find(':') == std::string::npos) values.push_back(tokens[i++]);
            add(spec, values);
        }
    }
    const Words& words() const { return words_; }

private:
    void add(const std::string& spec_text, const std::vector<std::string>& v) {
        const std::string& spec = texts_.emplace_back(spec_text);
        const std::string codes = spec.substr(spec.find(':') + 1);
        words_.push_back(iotest::w(spec.c_str()));
        if (codes == "wi") {
            QEngWin& win = wins_.emplace_back();
            win = QEngWin{std::stoi(v.at(0)), std::stoi(v.at(1)), std::stoi(v.at(2)), std::stoi(v.at(3))};
            words_.push_back(iotest::w(&win));
        } else {
            for (const std::string& x : v) {
                if (codes.find('s') != std::string::npos)
                    words_.push_back(iotest::w(texts_.emplace_back(x).c_str()));
                else if (codes.find('f') != std::string::npos)
                    words_.push_back(iotest::w(&reals_.emplace_back(std::stod(x))));
                else
                    words_.push_back(iotest::w(&ints_.emplace_back(std::stoi(x))));
            }
        }
        words_.push_back(0);
    }
    std::deque<std::string> texts_;
    std::deque<int> ints_;
    std::deque<double> reals_;
    std::deque<QEngWin> wins_;
    Words words_;
};

struct WriteResult {
    int init = 0, process = 1, end = 1;
    std::string message;
};

// Runs a writer over the raster in chunks of step lines, the last one marked last, each
// chunk a copy that is spoilt after the call (a writer keeps nothing of it).
inline WriteResult write(const char* op, const Words& args, Raster& r, unsigned step = 7) {
    WriteResult out;
    QEngHeaderStruct* inputs[2] = {r.get(), nullptr};
    Words argv = args + entry("input:h", {inputs});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    out.init = QEngCallInitByName(op, argv.data(), &st);
    if (st == nullptr) return out;
    if (out.init == 1) {
        const unsigned lines = r.h.dims[1];
        for (unsigned at = 0; at < lines; at += step) {
            const unsigned n = std::min(step, lines - at);
            Bytes chunk(r.data.begin() + long(at * r.line_bytes), r.data.begin() + long((at + n) * r.line_bytes));
            QEngChunk& c = *st->inChunks[0];
            c = QEngChunk{};
            c.data = chunk.data();
            c.bytes = int(chunk.size());
            c.lines = int(n);
            c.flags = at + n >= lines ? QENG_CHUNK_LAST : 0;
            const int p = QEngCallProcess(st);
            std::fill(chunk.begin(), chunk.end(), 0xA5);
            if (p != 1) {
                out.process = p;
                break;
            }
        }
    }
    out.message = iotest::message_of(st);
    out.end = QEngCallEnd(st);
    return out;
}

// A writer run by hand, for runs whose end must fail: its init, the result and message of
// one process call with the chunk given, and the result of its end.
struct HandRun {
    int init = 0, process = 0, end = 0;
    std::string message;
};
inline HandRun run_by_hand(const char* op, const Words& args, QEngHeaderStruct* header, const unsigned char* data,
                           int bytes, int lines, int flags) {
    HandRun r;
    QEngHeaderStruct* inputs[2] = {header, nullptr};
    Words argv = args + entry("input:h", {inputs});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName(op, argv.data(), &st);
    if (st == nullptr) return r;
    if (r.init == 1) {
        QEngChunk& c = *st->inChunks[0];
        c = QEngChunk{};
        c.data = const_cast<unsigned char*>(data);
        c.bytes = bytes;
        c.lines = lines;
        c.flags = flags;
        r.process = QEngCallProcess(st);
    }
    r.message = iotest::message_of(st);
    r.end = QEngCallEnd(st);
    return r;
}

// Runs a writer over the raster through every feed of the operation test kit (whole, by
// 1, 7 and odd line counts): each must succeed and write the bytes the whole feed wrote.
// Returns the whole feed's file.
inline Bytes expect_same_file_per_feed(const char* op, const Args& args, Raster& r, const std::string& file) {
    Bytes whole;
    optest::expect_feeds(optest::Op(op, optest::Args(args.words())), {optest::Input{r.get(), r.data}},
                         [&](const optest::Outcome&) {
                             const Bytes written = testsupport::read_file(file);
                             if (whole.empty())
                                 whole = written;
                             else
                                 EXPECT_EQ(optest::first_difference(written, whole), "") << "against the whole feed";
                         });
    return whole;
}

// key=value lines of a judge's output.
inline std::string value_of(const std::string& out, const std::string& key) {
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "(missing)";
}

}  // namespace wtest
