// Helpers of the PNG and GIF reader and writer tests: the judge script (png_gif_judge.py:
// Pillow's reading, PNG files coded with chosen chunks) and a reader run with its header
// kept.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "io_runner.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace pgtest {

using iotest::Bytes;
using iotest::Words;

// Provides two readings of an image file for tests to compare: pillow() has the judge script
// decode it into side files and parses those, while read() drives a reader from init through
// process to end and gathers header fields, colormap and samples. Both return plain structs that
// own their data, so results outlive the reader's state. The remaining helpers make an input
// picture and reduce 16-bit samples to the high bytes that Pillow may keep.
inline std::string judge() {
    return testsupport::python() + " " + (testsupport::source_dir() / "tests/imgforge/io/png_gif_judge.py").string();
}

// Pillow's reading of a file.
struct Pillow {
    std::string mode;
    int width = 0, height = 0, depth = 0, colour_type = 0;
    bool high8 = false;  // 16-bit samples that Pillow keeps as their high byte
    std::vector<int> palette, transparency;
    Bytes raw;
};
inline Pillow pillow(const std::string& file) {
    Pillow p;
    const std::string out = file + ".pil";
    std::string log;
    // The script writes its .txt and .raw results beside the input, so that folder must be
    // writable. Its error output is joined to the log to explain a failure, which is recorded
    // without stopping the test.
    EXPECT_EQ(testsupport::run(judge() + " decode " + file + " " + out + " 2>&1", &log), 0) << log;
    const Bytes t = testsupport::read_file(out + ".txt");
    std::istringstream txt(std::string(t.begin(), t.end()));
    std::string first;
    std::getline(txt, first);
    std::istringstream head(first);
    std::string flag;
    // The last word is optional; when it is absent, flag stays empty and high8 is false.
    head >> p.mode >> p.width >> p.height >> p.depth >> p.colour_type >> flag;
    p.high8 = flag == "high8";
    for (std::string line; std::getline(txt, line);) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // Any line not marked "palette" counts as transparency. A line "palette 255 0 0" appends
        // 255, 0 and 0 to the flat list.
        std::vector<int>& into = kind == "palette" ? p.palette : p.transparency;
        for (int v; in >> v;) into.push_back(v);
    }
    p.raw = testsupport::read_file(out + ".raw");
    return p;
}

// A reader run with its output header's fields and colormap.
struct Read {
    // process starts at 1 and is replaced only when a call returns something else, so 1 after a
    // good init means no call failed.
    int init = 0, process = 1;
    std::string message;
    Bytes bytes;
    int photometry = 0, parts = 0, masks = 0, bits = 0, mask_bits = 0, lines = 0, width = 0, interleave = 0;
    unsigned line_bytes[3] = {};
    std::vector<std::array<int, 3>> colormap;
    std::string colormap_model;
    std::map<std::string, std::string> fields;  // "Photometry" fields the tests look at
    std::string field(const char* name) const {
        const auto it = fields.find(name);
        return it != fields.end() ? it->second : "(none)";
    }
};

// Runs a reader by name to its last chunk (or the header's line count).
inline Read read(const char* op, Words args) {
    Read r;
    // args is passed by value, so the end mark does not reach the caller's list.
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName(op, args.data(), &st);
    if (st == nullptr) return r;
    if (r.init == 1) {
        QEngHeaderStruct* h = st->outHeaders[0];
        r.photometry = h->photometry;
        r.parts = int(h->imageParts);
        r.masks = int(h->maskParts);
        r.bits = int(h->bitsPerSample[0]);
        // Mask depths follow those of the image parts: with 3 image parts the first mask is at
        // index 3.
        r.mask_bits = int(h->bitsPerSample[h->imageParts]);
        r.width = int(h->dims[0]);
        r.lines = int(h->dims[1]);
        r.interleave = h->interleave;
        for (int k = 0; k < 3; ++k) r.line_bytes[k] = h->bytesPerLine[k];
        for (const char* f : {"Intent", "Gamma", "nonlinearOffset", "WhitePoint", "Primaries", "transparency", "model"}) {
            const char* v = QEHdrGetHeaderParam(h->rest, "Photometry", f);
            if (v != nullptr) r.fields[f] = v;
        }
        QEngColormap* cm = nullptr;
        if (h->photometry == QENG_COLOR_BUILD_MAP && QEngLoadColormap(h, &cm) == 1 && cm != nullptr) {
            std::int32_t v[3];
            // Entries whose lookup fails are skipped, so the list can be shorter than the
            // colormap.
            for (int i = 0; i < cm->entries; ++i)
                if (QEngGetColormapValue(cm, i, v) == 1) r.colormap.push_back({v[0], v[1], v[2]});
            cm->free(cm);
            r.colormap_model = QEngClr2Str(QEngGetColormapPhotometry(h));
        }
        std::size_t total = 0;
        // Pixel interleaving keeps all parts in one line, counted in entry 0; otherwise each part
        // and mask has its own line size to add. Unpadded 8-bit RGB 37 pixels wide gives 111
        // either way, as 1 * 111 or 3 * 37.
        const int entries = h->interleave == QENG_INTERLEAVE_PIXEL ? 1 : int(h->imageParts + h->maskParts);
        for (int k = 0; k < entries; ++k) total += h->bytesPerLine[k];
        // The bound keeps a reader that never finishes from hanging the test.
        for (int turn = 0; turn < 1000000; ++turn) {
            const int p = QEngCallProcess(st);
            if (p != 1) {
                r.process = p;
                r.message = iotest::message_of(st);
                break;
            }
            const QEngChunk c = *st->outChunks[0];
            if (c.bytes > 0) r.bytes.insert(r.bytes.end(), c.data, c.data + c.bytes);
            // Stops at the flagged last chunk or once the header's lines are complete, whichever
            // comes first.
            if ((c.flags & QENG_CHUNK_LAST) || r.bytes.size() >= total * std::size_t(r.lines)) break;
        }
    } else {
        r.message = iotest::message_of(st);
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

using bmptest::unpack;

// The 37 x 23 test picture as in.ppm in the folder.
inline void write_test_ppm(const testsupport::TempDir& dir) {
    std::string ppm = "P3\n37 23\n255\n";
    // Red and green stay below 256 (at most 252 and 242), while blue wraps: the last pixel has 36
    // * 22 = 792, stored as 24.
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            ppm += std::to_string((x * 7) % 256) + " " + std::to_string((y * 11) % 256) + " " + std::to_string((x * y) % 256) + "\n";
    testsupport::write_file(dir / "in.ppm", Bytes(ppm.begin(), ppm.end()));
}

// The high bytes of little-endian 16-bit samples.
inline Bytes high_bytes(const Bytes& le16) {
    Bytes out;
    // The high byte is the second of each pair, so 34 12 gives 12; a lone byte at the end is
    // ignored.
    for (std::size_t i = 1; i < le16.size(); i += 2) out.push_back(le16[i]);
    return out;
}

}  // namespace pgtest
