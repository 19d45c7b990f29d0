// Fuzzes the enhancement analysis's files: the input holds a configuration text, a sharp
// data file and an override file, split at lines "%%". The configuration names the sharp
// file; the override serves the edge, exposure, colour-balance, saturation and final
// entries of "load". One 64 x 48 colour page (made from the input's bytes, with a mask
// when the input's first byte is odd) is analysed. The same configuration then serves the
// contrast analyzer on that page's first plane as grey, with a caller's table of the
// largest size and gamma table values taken from the input. An eighth byte with its high
// bit set forces the local contrast step.
// The same configuration then builds aie's graph (init only) with disable, analyze, load
// and save lists picked by the input's bytes, and with two configuration files; and the
// override piece, as an analysis record, is aieClassic's recommendation (a stand-in
// analysis answers with it) for a small colour page.
// Seeds: seeds/aieconfig, written by hand from the cases of aie_params_test.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "scratch.h"

namespace {

// The folder is made on the first call and its path is reused for the rest of the process, so each
// input overwrites the files of the one before.
const std::string& folder() {
    static const fuzzscratch::Folder dir("/tmp/aieconfig-fuzz-XXXXXX", "/tmp");
    return dir.path;
}

using fuzzscratch::put;

// aieClassic's recommendation: these fields, filled from the input's bytes.
const char* const record_specs[] = {"operations:64c", "bits:i",       "red_trc:256i",  "green_trc:256i",
                                    "blue_trc:256i",  "gray_trc:256i", "saturation:f", "edge:f",
                                    "edge_phantom:12c", "noise_suppression:3i", nullptr};
constexpr std::size_t record_bytes = 64 + 4 + 4 * 256 * 4 + 8 + 8 + 12 + 12;
// One buffer shared by run_classic, which fills it, and standin_process, which hands out its
// address. It is never resized, so that address stays good.
std::vector<unsigned char>& record() {
    static std::vector<unsigned char> r(record_bytes);
    return r;
}

// The state must stay the first member: the engine sees only a QEngState pointer, and the
// callbacks cast it back to StandIn. The chunks and pointer lists live in the same block, so they
// last exactly as long as the state.
struct StandIn {
    QEngState state;
    QEngChunk in, out;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int height, lines;
};

// Counts the lines received and stays silent until the whole page has come, then answers with the
// record as a single line. For a 20-line page fed as 7, 7 and 6 lines, the totals are 7, 14 and
// 20, so the third call answers.
int standin_process(QEngState* st) {
    auto* s = reinterpret_cast<StandIn*>(st);
    s->out = QEngChunk{};
    s->lines += s->in.lines;
    // Without the test for new lines, an empty call after the end of the page would send the
    // record again.
    if (s->in.lines > 0 && s->lines >= s->height) {
        // The chunk borrows the shared buffer; the state does not own it, and standin_end leaves
        // it alone.
        s->out.data = record().data();
        s->out.bytes = int(record().size());
        s->out.lines = 1;
    }
    return 1;
}
// The header copy goes first, because the array holding its pointer is inside the block that
// QEngFreeState releases. It is null when the copy failed during init.
int standin_end(QEngState* st) {
    auto* s = reinterpret_cast<StandIn*>(st);
    if (s->headers[0] != nullptr) s->headers[0]->free(s->headers[0]);
    return QEngFreeState(st);
}
// Returns 0 if no state could be allocated. A later failure returns -1 with *state already set, so
// the header copy, if there is one, is still reachable for standin_end.
int standin_init(QEngArgv argv, QEngState** state) {
    int has_input = 0;
    void* input = nullptr;
    QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END);
    if (QEngAllocState(state, sizeof(StandIn)) != 1) return 0;
    auto* s = reinterpret_cast<StandIn*>(*state);
    s->in_list[0] = &s->in;
    s->out_list[0] = &s->out;
    s->state.inChunks = s->in_list;
    s->state.outChunks = s->out_list;
    s->state.outHeaders = s->headers;
    s->state.processPoint = standin_process;
    s->state.endPoint = standin_end;
    // The argument is a list of header pointers and only the first is read. With no input the
    // height is 0, and the first chunk that has lines is answered at once.
    auto* in = has_input && input ? static_cast<QEngHeaderStruct**>(input)[0] : nullptr;
    s->height = in != nullptr ? int(in->dims[1]) : 0;
    QEngGenericHeader g{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&g));
    g.type = QENG_HDR_TYPE_INFO;
    g.dimCount = 2;
    g.dims[0] = 1;
    g.dims[1] = 1;
    g.bytesPerLine[0] = std::uint32_t(record_bytes);
    // The header is built in a local, so the state needs a copy that outlives this call.
    s->headers[0] = QEngGenericHeaderCopy(reinterpret_cast<QEngHeaderStruct*>(&g));
    QEngInfoField** fields = nullptr;
    if (s->headers[0] == nullptr || QEngParseInfoFields(record_specs, &fields) != 1) return -1;
    // The parsed fields are freed right after being written to the header, so the state keeps no
    // pointer to them.
    QEngWriteInfoFieldsToHdr(s->headers[0], fields);
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    return 1;
}
const char* const standin_args[] = {"input:h", "debug:", "config:s", "log:s", "disable:#s", nullptr};

// Byte 9 steers the run: bit 0 adds the second configuration, bit 1 "analyze", bit 2 "load", bit 3
// "tables", bit 4 picks pixel interleave, bit 5 16-bit samples and bit 6 a single image part. Byte
// 10 picks the disable names and byte 11 the length of the load list. No page data is fed.
void run_aie(const uint8_t* data, size_t size, const std::string& config, const std::string& over) {
    const std::string second = folder() + "/second.dat";
    // Takes at most 200 bytes from byte 8 on, so the selector bytes 9 to 11 are also part of this
    // file's text.
    put(second, size > 8 ? std::string(reinterpret_cast<const char*>(data) + 8, std::min<size_t>(size - 8, 200)) : "");
    static const char* const disables[] = {"sat", "lce", "sigmafilter", "smart", "co", "", "bogus", "sharpness"};
    static const char* const analyses[] = {"sharp", "exp", "bogus"};
    std::vector<const char*> load_items = {"sigmafilter", "5", "7", "exposure", over.c_str(), "sharp", "x",
                                           "final", over.c_str(), "gamma"};
    const unsigned b = size > 9 ? data[9] : 0;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = (b & 0x40) ? 1 : 3;
    for (unsigned p = 0; p < h.imageParts; ++p) h.bitsPerSample[p] = (b & 0x20) ? 16 : 8;
    h.dimCount = 2;
    h.dims[0] = 32;
    h.dims[1] = 16;
    h.interleave = (b & 0x10) ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.photometry = (b & 0x40) ? QENG_COLOR_BUILD_MAP : QENG_COLOR_SRGB;
    if (QEngHeaderFillInBytes(hs) <= 0) return;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    // Each argument is its spec, its values and a closing zero, and QENG_ARGV_END closes the whole
    // list. The words are bare pointers, so the strings and headers behind them must live until
    // the state is ended.
    std::vector<QEngWord> argv = {QEngWord("config:#s"), QEngWord(config.c_str())};
    if (b & 1) argv.push_back(QEngWord(second.c_str()));
    argv.push_back(0);
    argv.insert(argv.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QEngWord("disable:#s")});
    // Each bit of byte 10 stands for one name: 0x05 gives "sat" and "sigmafilter".
    for (int k = 0; k < 8; ++k)
        if (size > 10 && (data[10] >> k & 1)) argv.push_back(QEngWord(disables[k]));
    argv.push_back(0);
    // Bits 2 and 3 serve twice, choosing names here and switching on "load" and "tables" below.
    // With b = 0x06 the list is "exp", "exp" and a load list follows.
    if (b & 2) argv.insert(argv.end(), {QEngWord("analyze:#s"), QEngWord(analyses[b >> 2 & 1]), QEngWord(analyses[(b >> 3 & 1) + 1]), 0});
    if (b & 4) {
        argv.push_back(QEngWord("load:#s"));
        // The list may be cut anywhere from 0 to 10 words, even inside an entry: a byte of 15
        // gives 15 % 11 = 4 words, ending at "exposure" without its file.
        const std::size_t n = size > 11 ? data[11] % (load_items.size() + 1) : 0;
        for (std::size_t k = 0; k < n; ++k) argv.push_back(QEngWord(load_items[k]));
        argv.push_back(0);
    }
    if (b & 8) argv.insert(argv.end(), {QEngWord("tables:#s"), QEngWord(over.c_str()), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("aie", argv.data(), &st) == 1) fuzzreach::mark();
    // A failed init may still have left a state, so the pointer decides, not the return code.
    if (st != nullptr) QEngCallEnd(st);
}

void run_classic(const std::string& over) {
    std::vector<unsigned char>& r = record();
    // Cleared first, so a short text does not keep the tail of the previous input's record; a text
    // beyond 4204 bytes is cut.
    std::fill(r.begin(), r.end(), 0);
    std::copy_n(over.begin(), std::min(over.size(), r.size()), r.begin());
    // The descriptor and its list are static because they are registered by address; they are
    // built once and registered anew for each input.
    static const QEngFuncDesc d = [] {
        QEngFuncDesc x{};
        x.name = "aieinfoClassic";
        x.initFunc = standin_init;
        x.argSpecs = standin_args;
        x.numInputs = 1;
        x.numOutputs = 1;
        x.synchronous = 1;
        return x;
    }();
    static const QEngFuncDesc* list[] = {&d, nullptr};
    QEngFuncDescHandle handle = 0;
    if (QEngRegisterFuncDescList(list, &handle) != 1) return;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 3;
    for (unsigned p = 0; p < 3; ++p) h.bitsPerSample[p] = 8;
    h.dimCount = 2;
    h.dims[0] = 24;
    h.dims[1] = 20;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    const int line = QEngHeaderFillInBytes(hs);
    if (line > 0) {
        std::vector<unsigned char> rows(std::size_t(line) * 20);
        // The pixels are a fixed pattern, so between inputs only the record changes.
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i * 29 % 251);
        QEngHeaderStruct* inputs[2] = {hs, nullptr};
        const int chunk = 7;
        const QEngWord argv[] = {QEngWord("input:h"), QEngWord(inputs), 0, QEngWord("chunksize:i"), QEngWord(&chunk),
                                 0, QENG_ARGV_END};
        QEngState* st = nullptr;
        if (QEngCallInitByName("aieClassic", const_cast<QEngWord*>(argv), &st) == 1) {
            fuzzreach::mark();
            // Feeds 9, 9 and 2 lines, then empty chunks so that held-back output can come out. The
            // limit of 40 calls ends the loop even if the last-chunk flag never appears.
            for (int y = 0, calls = 0; calls < 40; ++calls) {
                QEngChunk* in = st->inChunks[0];
                *in = QEngChunk{};
                if (y < 20) {
                    in->data = rows.data() + std::size_t(y) * std::size_t(line);
                    in->lines = std::min(9, 20 - y);
                    in->bytes = in->lines * line;
                    y += in->lines;
                }
                if (QEngCallProcess(st) != 1) break;
                if (st->outChunks[0]->flags & QENG_CHUNK_LAST) break;
            }
        }
        if (st != nullptr) QEngCallEnd(st);
    }
    QEngUnregisterFuncDescList(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    if (!fuzzengine::ready()) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces(1);
    // Lines keep their newline, so each piece is written byte for byte. Only the first two
    // separators split; a third "%%" is plain text of the override. For example "a\n%%\nb" gives
    // "a\n" and "b".
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if ((line == "%%\n" || line == "%%") && pieces.size() < 3) pieces.emplace_back();
        else pieces.back() += line;
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // Missing pieces become empty, which keeps the indexing below in range.
    pieces.resize(3);
    const std::string config = folder() + "/aie.dat", sharp = folder() + "/sharp.dat", over = folder() + "/override";
    // The newline in front ends a last line that the input left open, so that sharp_table starts a
    // line of its own.
    put(config, pieces[0] + "\nsharp_table: " + sharp + "\n");
    put(sharp, pieces[1]);
    put(over, pieces[2]);

    const bool mask = size > 0 && (data[0] & 1) != 0;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 3;
    h.maskParts = mask ? 1 : 0;
    for (unsigned p = 0; p < h.imageParts + h.maskParts; ++p) h.bitsPerSample[p] = 8;
    h.dimCount = 2;
    h.dims[0] = 64;
    h.dims[1] = 48;
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    const int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;
    std::vector<unsigned char> rows(std::size_t(line) * 48);
    // The input is repeated, with i / 97 added so that the repeats differ. With 10 input bytes,
    // byte 97 of the page is data[7] + 1, modulo 256.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = size ? static_cast<unsigned char>(data[i % size] + i / 97) : 0;
    // With three colour bytes and one mask byte per pixel, the mask is every fourth byte from 3;
    // its low bit decides between 0 and 255.
    if (mask)
        for (std::size_t i = 3; i < rows.size(); i += 4) rows[i] = rows[i] & 1 ? 255 : 0;

    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    const char* load[] = {"edge", over.c_str(), "exposure", over.c_str(), "colorbalance", over.c_str(),
                          "saturation", over.c_str(), "final", over.c_str()};
    // A byte of 8 gives 8 % 6 = 2 pairs, hence 4 words: the edge and exposure entries.
    const int loads = (size > 1 ? data[1] % 6 : 0) * 2;  // how many of the five pairs
    std::vector<QEngWord> argv = {QEngWord("config:#s"), QEngWord(config.c_str()), 0, QEngWord("input:h"),
                                  QEngWord(inputs), 0};
    // Forced or "always", the local contrast step runs even on this small page. A high bit
    // forces it, so the text seeds do not all pay for its curve fits.
    if (size > 7 && (data[7] & 0x80) != 0) {
        argv.push_back(QEngWord("forcelce:"));
        argv.push_back(0);
    }
    if (loads > 0) {
        argv.push_back(QEngWord("load:#s"));
        for (int k = 0; k < loads; ++k) argv.push_back(QEngWord(load[k]));
        argv.push_back(0);
    }
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("aieinfo", argv.data(), &st) == 1) {
        fuzzreach::mark();
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = rows.data();
        in->bytes = int(rows.size());
        in->lines = 48;
        in->flags = QENG_CHUNK_LAST;
        // The whole page goes in with the first call. Later calls, made only while the answer is
        // 2, bring an empty chunk that still carries the last flag; four calls are the limit.
        for (int calls = 0; calls < 4; ++calls) {
            if (QEngCallProcess(st) != 2) break;
            *in = QEngChunk{};
            in->flags = QENG_CHUNK_LAST;
        }
    }
    if (st != nullptr) QEngCallEnd(st);

    // The header is reused, which is possible only because the aieinfo state has ended. The size,
    // interleave and mask part stay as set above, so the line size must be worked out again.
    h.imageParts = 1;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    const int grey_line = QEngHeaderFillInBytes(hs);
    if (grey_line <= 0) return 0;
    std::vector<unsigned char> grey(std::size_t(grey_line) * 48);
    // Copies the colour page's bytes in storage order, starting again from the front if the grey
    // page needs more.
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = rows[i % rows.size()];
    std::vector<int> trc(8192), gamma(8192);
    for (std::size_t i = 0; i < trc.size(); ++i) {
        trc[i] = int(i);
        // The values run from -100 (byte 0) to 9335 (byte 255), while a table of 8192 entries has
        // indexes 0 to 8191.
        gamma[i] = size ? int(data[i % size]) * 37 - 100 : 0;  // some outside any table
    }
    double power = 0;
    int edge = size > 2 ? data[2] : 0, range[4] = {0, 0, 0, size > 3 ? data[3] : 0};
    // The first value can be negative, from -10 to 245; the second is 0 to 255.
    int white[2] = {size > 4 ? data[4] - 10 : 0, size > 5 ? data[5] : 0};
    std::vector<QEngWord> cargs = {QEngWord("config:s"), QEngWord(config.c_str()), 0,
                                   QEngWord("trc:v"), QEngWord(trc.data()), 0,
                                   QEngWord("contrast_power:v"), QEngWord(&power), 0,
                                   QEngWord("edge_factor_index:v"), QEngWord(&edge), 0,
                                   QEngWord("arr_100:v"), QEngWord(range), 0,
                                   QEngWord("white_location:v"), QEngWord(white), 0,
                                   QEngWord("input:h"), QEngWord(inputs), 0};
    if (size > 6 && (data[6] & 1) != 0) {
        cargs.push_back(QEngWord("gamma_trc:v"));
        cargs.push_back(QEngWord(gamma.data()));
        cargs.push_back(0);
    }
    cargs.push_back(QENG_ARGV_END);
    // The old pointer names a state that has already ended. Cleared, it cannot be ended a second
    // time should init fail without setting it.
    st = nullptr;
    if (QEngCallInitByName("contrast", cargs.data(), &st) == 1) {
        fuzzreach::mark();
        QEngChunk* in = st->inChunks[0];
        // The 48 lines go in as 13, 13, 13 and 9.
        for (int y = 0; y < 48; y += 13) {
            *in = QEngChunk{};
            in->data = grey.data() + std::size_t(y) * std::size_t(grey_line);
            in->lines = std::min(13, 48 - y);
            in->bytes = in->lines * grey_line;
            if (QEngCallProcess(st) != 1) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    // Uses the configuration and override files written above, which are still in place, whereas
    // run_classic takes the override text itself.
    run_aie(data, size, config, over);
    run_classic(pieces[2]);
    return 0;
}
