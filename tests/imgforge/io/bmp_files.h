// Helpers of the BMP reader and writer tests: bitmap files made in code, the judge script
// (bmp_judge.py: Pillow's reading, the header fields, the coded rows, files the tools do
// not make) and the reader run with its header kept.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "io_runner.h"
#include "qeng_colormap.h"
#include "testsupport.h"

namespace bmptest {

using iotest::Bytes;
using iotest::Words;

// Least significant byte first, the order BMP fields are stored in. The casts drop whatever lies
// above 16 bits, so a larger value is cut without notice.
inline void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
// Low half before high half keeps the whole value little-endian: 0x01020304 goes out as 04 03 02
// 01.
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A Windows bitmap of top-first rows of indices (1, 4, 8 bits) or BGR bytes (24 bits).
inline Bytes windows_bmp(int width, int height, unsigned bits, const std::vector<std::array<int, 3>>& palette,
                         const std::vector<std::vector<int>>& rows, std::uint32_t xppm = 0, std::uint32_t yppm = 0) {
    // Pixel data is built before the header because two header fields need its size. For 24 bits a
    // row must hold three values per pixel, already in BGR order; width only goes into the header
    // and is not checked against the rows.
    Bytes data;
    // A positive height in the header means bottom-up storage, so the last row is written first.
    for (int y = height - 1; y >= 0; --y) {
        Bytes line;
        if (bits == 24) {
            for (int v : rows[std::size_t(y)]) line.push_back(static_cast<unsigned char>(v));
        } else {
            // The first pixel ends up in the highest bits of the byte. Depths of 1, 4 and 8 divide
            // 8, so n reaches exactly 8 and no sample crosses a byte.
            unsigned acc = 0, n = 0;
            for (int v : rows[std::size_t(y)]) {
                acc = acc << bits | unsigned(v);
                n += bits;
                if (n == 8) {
                    line.push_back(static_cast<unsigned char>(acc));
                    acc = n = 0;
                }
            }
            // A partly filled byte is shifted so its pixels stay at the top: the 1-bit row 1, 0, 1
            // leaves acc = 5 and n = 3 and is stored as 5 << 5 = 0xA0.
            if (n) line.push_back(static_cast<unsigned char>(acc << (8 - n)));
        }
        while (line.size() % 4) line.push_back(0);
        // By now the row is zero-padded to a multiple of four bytes, as the format demands: three
        // 24-bit pixels give 9 bytes and take 12.
        data.insert(data.end(), line.begin(), line.end());
    }
    Bytes f = {'B', 'M'};
    // 14 bytes of file header, 40 of information header, then four bytes per palette entry; a
    // two-colour palette puts the pixels at 62.
    const std::uint32_t offset = 54 + 4 * std::uint32_t(palette.size());
    put32(f, offset + std::uint32_t(data.size()));
    put32(f, 0);
    put32(f, offset);
    put32(f, 40);
    put32(f, std::uint32_t(width));
    put32(f, std::uint32_t(height));
    put16(f, 1);
    put16(f, bits);
    put32(f, 0);
    put32(f, std::uint32_t(data.size()));
    put32(f, xppm);
    put32(f, yppm);
    // Zero in this field stands for a full palette of the bit depth, so an indexed bitmap needs
    // its palette passed in; 24-bit rows go with an empty one.
    put32(f, std::uint32_t(palette.size()));
    put32(f, 0);
    // Entries come in as red, green, blue and are stored as blue, green, red and a zero byte.
    for (const auto& e : palette) {
        f.push_back(static_cast<unsigned char>(e[2]));
        f.push_back(static_cast<unsigned char>(e[1]));
        f.push_back(static_cast<unsigned char>(e[0]));
        f.push_back(0);
    }
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

inline std::string judge() {
    return testsupport::python() + " " + (testsupport::source_dir() / "tests/imgforge/io/bmp_judge.py").string();
}

// Pillow's reading of a file.
struct Pillow {
    std::string mode;
    int width = 0, height = 0;
    std::vector<std::array<int, 3>> palette;
    Bytes raw, rgb;
};
inline Pillow pillow(const std::string& file) {
    Pillow p;
    const std::string out = file + ".pil";
    std::string log;
    EXPECT_EQ(testsupport::run(judge() + " decode " + file + " " + out, &log), 0) << log;
    std::istringstream txt(std::string(reinterpret_cast<const char*>(testsupport::read_file(out + ".txt").data()),
                                       testsupport::read_file(out + ".txt").size()));
    txt >> p.mode >> p.width >> p.height;
    std::array<int, 3> e{};
    while (txt >> e[0] >> e[1] >> e[2]) p.palette.push_back(e);
    p.raw = testsupport::read_file(out + ".raw");
    p.rgb = testsupport::read_file(out + ".rgb");
    return p;
}

// The header fields the judge reads from a file.
inline std::map<std::string, long> fields(const std::string& file) {
    std::string out;
    EXPECT_EQ(testsupport::run(judge() + " fields " + file, &out), 0) << out;
    std::map<std::string, long> f;
    std::istringstream in(out);
    std::string name;
    while (in >> name) {
        if (name == "entry") {
            long i = 0, r = 0, g = 0, b = 0;
            in >> i >> r >> g >> b;
            // One number per palette entry, so a test compares a single value: 255, 128, 0 becomes
            // 0xFF8000.
            f["entry" + std::to_string(i)] = r << 16 | g << 8 | b;
        } else {
            long v = 0;
            in >> v;
            f[name] = v;
        }
    }
    return f;
}

// A reader run with its output header's photometry, depth, colormap and resolution.
struct Read {
    // process stays 1 unless a process call returns something else, so it also reads 1 when init
    // failed; check init first.
    int init = 0, process = 1;
    std::string message;
    Bytes bytes;
    int photometry = 0, parts = 0, bits = 0, lines = 0, width = 0;
    unsigned line_bytes = 0;
    std::vector<std::array<int, 3>> colormap;
    std::string resolution, units;
    int last_flags = 0;
    std::vector<int> chunk_lines;
};

// The arguments are taken by value because the end marker is appended to them here.
inline Read read_bmp(Words args) {
    Read r;
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("readbmp", args.data(), &st);
    // Without a state there is no message to fetch and nothing to end.
    if (st == nullptr) return r;
    if (r.init == 1) {
        QEngHeaderStruct* h = st->outHeaders[0];
        r.photometry = h->photometry;
        r.parts = int(h->imageParts);
        r.bits = int(h->bitsPerSample[0]);
        r.width = int(h->dims[0]);
        r.lines = int(h->dims[1]);
        r.line_bytes = h->bytesPerLine[0];
        const char* res = QEHdrGetHeaderParam(h->rest, "Origin", "resolution");
        const char* units = QEHdrGetHeaderParam(h->rest, "Origin", "units");
        r.resolution = res ? res : "";
        r.units = units ? units : "";
        QEngColormap* cm = nullptr;
        // Only this photometry has its colormap loaded; for others the vector stays empty. The
        // loaded map belongs to this function and is released through its own free method.
        if (h->photometry == QENG_COLOR_BUILD_MAP && QEngLoadColormap(h, &cm) == 1 && cm != nullptr) {
            std::int32_t v[3];
            for (int i = 0; i < cm->entries; ++i)
                if (QEngGetColormapValue(cm, i, v) == 1) r.colormap.push_back({v[0], v[1], v[2]});
            cm->free(cm);
        }
        // The bound keeps a reader that does not finish from hanging the test. Running into it
        // leaves process at 1, and last_flags without QENG_CHUNK_LAST shows it.
        for (int turn = 0; turn < 1000000; ++turn) {
            const int p = QEngCallProcess(st);
            // The message is read from the state, so it has to be fetched before QEngCallEnd
            // below.
            if (p != 1) {
                r.process = p;
                r.message = iotest::message_of(st);
                break;
            }
            const QEngChunk c = *st->outChunks[0];
            r.chunk_lines.push_back(c.lines);
            if (c.bytes > 0) r.bytes.insert(r.bytes.end(), c.data, c.data + c.bytes);
            r.last_flags = c.flags;
            if (c.flags & QENG_CHUNK_LAST) break;
        }
    } else {
        r.message = iotest::message_of(st);
    }
    // Reached after a failed init too: whenever a state was handed out, it is ended.
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

// Samples of `bits` bits packed in rows of line_bytes, one byte each, rows of width.
inline Bytes unpack(const Bytes& packed, int width, int lines, unsigned line_bytes, int bits) {
    Bytes out;
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < width; ++x) {
            // bits must divide 8 so that no sample spans two bytes. With 4 bits, sample 3 starts
            // at bit 12: byte 1, shift 8 - 4 - 4 = 0, which picks the low half.
            const std::size_t bit = std::size_t(x) * unsigned(bits);
            const unsigned byte = packed[std::size_t(y) * line_bytes + bit / 8];
            out.push_back(static_cast<unsigned char>((byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1)));
        }
    return out;
}

}  // namespace bmptest
