// Fuzzes changespace and quickchangespace with a header and options read from the input, a
// text of "key value" lines:
//   space <keyword>    the photometry          bits 8|16|32     pixel 0|1 (interleave)
//   width <1..16>      mask <0..2>             out <keyword>    (the outspace)
//   primaries, gamma, nonlinearOffset, whitePoint <text>        Photometry fields
//   values <n n n ...> a colormap row (repeatable; "model <keyword>" names its space)
//   opt <name> <value...>   an option of either operation, "F" values as reals:
//                      inwhite outwhite inprim outprim inrlab outrlab (texts),
//                      ingamma outgamma inoffset outoffset undercolor (reals),
//                      decodeParams encodeParams (reals), fast (integer), expert
// One chunk of a small image made from the input's bytes goes through both operations.
// Seeds: seeds/changespace, written by hand from the fixtures of changespace_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "op_input.h"

namespace {

// Builds one operation's argument words. The words hold addresses of elements in reals and ints,
// so growing those containers must not move earlier elements, and the object must outlive the run
// that uses its words.
struct Options : fuzzinput::Words {
    // Called twice for each opt line, once per operation, with quick telling which of the two the
    // words are for. A name that fits no branch adds nothing, and a repeated option is added
    // again.
    void entry(const std::string& name, const std::vector<std::string>& values, bool quick) {
        static const char* const text_opts[] = {"inwhite", "outwhite", "inprim", "outprim", "inrlab", "outrlab"};
        static const char* const real_opts[] = {"ingamma", "outgamma", "inoffset", "outoffset", "undercolor"};
        for (const char* t : text_opts)
            if (name == t) {
                if (quick && name.find("rlab") != std::string::npos) return;
                // A counted list: the option word, one word per value, then 0 to close it. With no
                // values it goes out as an empty list.
                words.push_back(text(name + ":#s"));
                for (const std::string& v : values) words.push_back(text(v));
                words.push_back(0);
                return;
            }
        // Only the first value is used. Text that isn't a number becomes 0, while "inf" and "nan"
        // are parsed as such and reach the operation. Without a value the option is dropped.
        for (const char* r : real_opts)
            if (name == r && !values.empty()) {
                words.push_back(text(name + ":F"));
                reals.push_back(std::strtod(values[0].c_str(), nullptr));
                words.push_back(QEngWord(&reals.back()));
                words.push_back(0);
                return;
            }
        if ((name == "decodeParams" || name == "encodeParams") && !quick) {
            words.push_back(text(name + ":#F"));
            for (const std::string& v : values) {
                reals.push_back(std::strtod(v.c_str(), nullptr));
                words.push_back(QEngWord(&reals.back()));
            }
            words.push_back(0);
        } else if (name == "fast" && quick && !values.empty()) {
            // Grids above 9 nodes an axis cost seconds under the sanitizers.
            ints.push_back(std::min(std::atoi(values[0].c_str()), 9));
            // The cap is one-sided: "opt fast 40" passes 9, but 0 and negative numbers go through
            // unchanged.
            words.insert(words.end(), {QEngWord("fast:i"), QEngWord(&ints.back()), 0});
        } else if (name == "expert") {
            flag("expert:");
        }
    }
};

// Takes argv by value, so the end mark lands on a copy, and feeds a copy of the image, so nothing
// written to the chunk can alter the input of the next operation.
void run(const char* op, std::vector<QEngWord> argv, const std::vector<unsigned char>& image, int line) {
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) == 1) {
        fuzzreach::mark();
        std::vector<unsigned char> rows(image);
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = rows.data();
        in->bytes = int(rows.size());
        in->lines = int(rows.size() / std::size_t(line));
        in->flags = QENG_CHUNK_LAST;
        // Only a result of 2 asks for another call, and four calls bound the loop. The rows go in
        // once; later calls get an empty chunk that still carries the last flag.
        for (int calls = 0; calls < 4; ++calls) {
            const int r = QEngCallProcess(st);
            if (r != 2) break;
            *in = QEngChunk{};
            in->flags = QENG_CHUNK_LAST;
        }
    }
    // Tested apart from the init result, so a state left behind by a failed init is ended too.
    if (st != nullptr) QEngCallEnd(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    unsigned bits = 8, width = 7, mask = 0;
    bool pixel = true;
    std::string out = "cielab";
    std::vector<int> colormap;
    int row_width = 0;
    Options cs, quick;
    // For the scalar keys a later line replaces an earlier one, while values and opt lines
    // accumulate.
    for (const auto& [key, rest, next] : fuzzinput::lines(std::string(reinterpret_cast<const char*>(data), size))) {
        if (key == "space") h.photometry = QEngStr2Clr(rest.c_str());
        else if (key == "bits") bits = unsigned(std::atoi(rest.c_str()));
        else if (key == "pixel") pixel = rest != "0";
        else if (key == "width") width = unsigned(std::atoi(rest.c_str()));
        else if (key == "mask") mask = unsigned(std::atoi(rest.c_str()));
        else if (key == "out") out = rest;
        else if (key == "primaries" || key == "gamma" || key == "nonlinearOffset" || key == "whitePoint" ||
                 key == "model")
            h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", key.c_str(), rest.c_str());
        else if (key == "values") {
            // Rows are appended to one flat array of at most 1024 numbers, and the last values
            // line sets the row width: "values 1 2 3" then "values 4 5 6" gives six numbers of
            // width 3.
            std::istringstream v(rest);
            int n = 0, x = 0;
            while (v >> x && colormap.size() < 1024) {
                colormap.push_back(x);
                ++n;
            }
            row_width = n;
        } else if (key == "opt") {
            std::istringstream v(rest);
            std::string name, value;
            v >> name;
            std::vector<std::string> values;
            while (v >> value && values.size() < 12) values.push_back(value);
            cs.entry(name, values, false);
            quick.entry(name, values, true);
        }
    }
    // A negative width or mask has wrapped to a huge unsigned number, so the upper bounds reject
    // it. Parameter lines may already have filled h.rest, hence the free before leaving.
    if ((bits != 8 && bits != 16 && bits != 32) || width < 1 || width > 16 || mask > 2) {
        QEHdrFree(h.rest);
        return 0;
    }
    if (!colormap.empty() && row_width > 0)
        h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", colormap.data(), int(colormap.size()), row_width);
    // A part count outside 1 to 4 falls back to 3, so with at most two mask parts no more than six
    // bitsPerSample entries are written.
    const int parts = h.photometry == QENG_COLOR_BUILD_MAP ? 1 : QEngGetImageParts(h.photometry);
    h.imageParts = unsigned(parts > 0 && parts <= 4 ? parts : 3);
    h.maskParts = mask;
    for (unsigned p = 0; p < h.imageParts + mask; ++p) h.bitsPerSample[p] = bits;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = 3;
    h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    const int line = QEngHeaderFillInBytes(hs);
    if (line > 0) {
        std::vector<unsigned char> image(std::size_t(line) * 3);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = size ? data[i % size] : 0;
        if (bits == 32)  // floats of the sample range and beyond, never NaN patterns
            for (std::size_t i = 0; i + 4 <= image.size(); i += 4) {
                // Taken from the first byte of each group of four before the float overwrites it:
                // 0 gives -0.1, 20 gives 0, 220 gives 1 and 255 gives 1.175.
                const float f = float(image[i]) / 200.0f - 0.1f;
                std::memcpy(&image[i], &f, 4);
            }
        QEngHeaderStruct* inputs[2] = {hs, nullptr};
        std::vector<QEngWord> base = {QEngWord("input:h"), QEngWord(inputs), 0, QEngWord("outspace:s"),
                                      QEngWord(out.c_str()), 0};
        static int small_grid = 5;
        // An empty ints means no fast option was read, so a grid of 5 is supplied.
        if (quick.ints.empty()) quick.words.insert(quick.words.end(), {QEngWord("fast:i"), QEngWord(&small_grid), 0});
        std::vector<QEngWord> a = base;
        a.insert(a.end(), cs.words.begin(), cs.words.end());
        run("changespace", a, image, line);
        if (bits == 8) {
            std::vector<QEngWord> b = base;
            b.insert(b.end(), quick.words.begin(), quick.words.end());
            run("quickchangespace", b, image, line);
        }
    }
    // Both runs reach the header through inputs, so its parameters are freed only after they have
    // ended.
    QEHdrFree(h.rest);
    return 0;
}
