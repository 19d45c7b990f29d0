// Throughput of nselector over three 300 dpi A4 grey inputs, the primary carrying an Omega
// channel of 32 x 32 blocks tagged text (where the text page has ink) or picture (a
// photo-sized rectangle), beside memcpy of the same number of output bytes in the same
// run. The output is checked once against a per-pixel selection before anything is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_nselector.h"
#include "qeng_state.h"
#include "qeng_tags.h"
#include "rows.h"

namespace {

// Four rows of 32-line tag blocks go through in each call, and the last call takes the lines left
// over.
constexpr int chunk_lines = 128;
// These values must agree with val1 and val2 in the section text that inputs() parses into the
// primary's header. A tag of 0 names neither kind and leaves the primary's grey in place.
constexpr unsigned char text_tag = 2, picture_tag = 1;

struct Inputs {
    int width = 0, height = 0;
    std::vector<std::vector<unsigned char>> data;  // input 0 has its Omega part after the grey
    std::vector<QEngGenericHeader> headers;
    // Has the layout of the operation's output, grey bytes then Omega bytes on every line, so the
    // two can be compared whole.
    std::vector<unsigned char> expected;
    std::size_t out_line = 0;
};

// The generic header is filled field by field through its public layout and passed to the engine
// by cast. QEngInitGenericHeader comes first and QEngHeaderFillInBytes last, once depths, parts
// and dimensions are set.
QEngGenericHeader grey_header(int width, int height, unsigned extra) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.extraParts = extra;
    h.bitsPerSample[0] = h.bitsPerSample[1] = 8;
    h.dimCount = 2;
    h.dims[0] = static_cast<uint32_t>(width);
    h.dims[1] = static_cast<uint32_t>(height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    return h;
}

// Built on the first call and shared by every later run. That call also starts the engine, so it
// has to come before any other engine call.
const Inputs& inputs() {
    static Inputs in = [] {
        Inputs r;
        QEngineDisableRegistryLoad(1);
        QEngineInit();
        const auto& grey = benchsupport::a4_grey_page_300dpi();
        const auto& text = benchsupport::a4_text_page_300dpi();
        r.width = grey.width;
        r.height = grey.height;
        const std::size_t w = static_cast<std::size_t>(r.width);
        std::vector<unsigned char> omega(w * static_cast<std::size_t>(r.height), 0);
        // Blocks are clipped at the right and bottom edges: at a width of 2480 the last block
        // starts at 2464 and is 16 pixels wide.
        for (int by = 0; by < r.height; by += 32)
            for (int bx = 0; bx < r.width; bx += 32) {
                bool ink = false;
                // One set bit settles the block, so both loops stop there. Bits run from the high
                // end of each byte: x = 10 is byte 1, shifted right by 5. The text page must be at
                // least as large as the grey one, whose size bounds the loops.
                for (int y = by; y < std::min(by + 32, r.height) && !ink; ++y)
                    for (int x = bx; x < std::min(bx + 32, r.width) && !ink; ++x)
                        ink = (text.bits[static_cast<std::size_t>(y) * text.bytes_per_row + static_cast<std::size_t>(x) / 8] >>
                               (7 - x % 8)) & 1;
                const bool photo = bx >= 1200 && bx < 2200 && by >= 600 && by < 1600;
                // The photo wins over ink, so text under the rectangle is tagged as picture.
                const unsigned char tag = photo ? picture_tag : ink ? text_tag : 0;
                for (int y = by; y < std::min(by + 32, r.height); ++y)
                    std::memset(&omega[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(bx)], tag,
                                std::min<std::size_t>(32, w - static_cast<std::size_t>(bx)));
            }
        r.data.resize(3);
        // The primary's lines are 2 * w bytes, grey then tags, while the other two inputs have w
        // bytes a line.
        for (int y = 0; y < r.height; ++y) {
            const unsigned char* g = &grey.pixels[static_cast<std::size_t>(y) * w];
            r.data[0].insert(r.data[0].end(), g, g + w);
            r.data[0].insert(r.data[0].end(), &omega[static_cast<std::size_t>(y) * w], &omega[static_cast<std::size_t>(y) * w] + w);
            for (std::size_t x = 0; x < w; ++x) {
                // 255 - g can never equal g, so taking input 0 where input 1 is due always shows
                // in the check. The third input stays within 64 to 191 and cannot overflow a byte.
                r.data[1].push_back(static_cast<unsigned char>(255 - g[x]));
                r.data[2].push_back(static_cast<unsigned char>(g[x] / 2 + 64));
            }
        }
        r.headers = {grey_header(r.width, r.height, 1), grey_header(r.width, r.height, 0),
                     grey_header(r.width, r.height, 0)};
        std::string sections = "[ID]\nformat: internal\n\n[OmegaSegmentation]\nch0..val1: Function.Picture\n"
                               "ch0..val2: Function.Text\n\n[End]\n";
        // The stream reads from the local string, so it is closed before that string goes away.
        // The headers must already be in place, because the parsed sections are stored in the
        // first one.
        QEngIO* io = QEngIO_Str(sections.data(), static_cast<intptr_t>(sections.size()));
        QEHdrRead(io, &r.headers[0].rest);
        io->close(io);
        r.out_line = 2 * w;
        // The selection a pixel at a time: text from input 1, picture from input 2.
        r.expected = r.data[0];
        for (std::size_t p = 0; p < w * static_cast<std::size_t>(r.height); ++p) {
            const std::size_t y = p / w, x = p % w;
            const unsigned char tag = omega[p];
            if (tag == text_tag) r.expected[y * 2 * w + x] = r.data[1][p];
            if (tag == picture_tag) r.expected[y * 2 * w + x] = r.data[2][p];
        }
        return r;
    }();
    return in;
}

// One image through the operation; the output bytes.
std::size_t select_once(std::vector<unsigned char>* keep) {
    const Inputs& in = inputs();
    // The fourth entry stays null and ends the list of three.
    QEngHeaderStruct* list[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i)
        list[i] = reinterpret_cast<QEngHeaderStruct*>(const_cast<QEngGenericHeader*>(&in.headers[static_cast<std::size_t>(i)]));
    // The numbers here are input indices, not tag values: tag value 2 is text and selects input 1,
    // tag value 1 is picture and selects input 2.
    const char* tag = "1: Function.Text, 2: Function.Picture";
    // Each keyword's values end with a 0 and the whole list with QENG_ARGV_END.
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0,
                       reinterpret_cast<QEngWord>("omegatag:s"), reinterpret_cast<QEngWord>(tag), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngNSelector(argv, &st) != 1) {
        std::fprintf(stderr, "nselector: %s\n", st != nullptr ? QEngGetErrorMsg(st) : "no state");
        std::abort();
    }
    std::size_t bytes = 0;
    const std::size_t w = static_cast<std::size_t>(in.width);
    for (int y = 0; y < in.height; y += chunk_lines) {
        const int n = std::min(chunk_lines, in.height - y);
        for (int i = 0; i < 3; ++i) {
            const std::size_t line = i == 0 ? 2 * w : w;
            // The chunk belongs to the state and is reset before each call, so nothing from the
            // previous call remains in it.
            QEngChunk* c = st->inChunks[i];
            *c = QEngChunk{};
            c->data = const_cast<unsigned char*>(in.data[static_cast<std::size_t>(i)].data() + static_cast<std::size_t>(y) * line);
            c->lines = n;
            c->bytes = static_cast<int>(static_cast<std::size_t>(n) * line);
        }
        if (QEngCallProcess(st) != 1) std::abort();
        const QEngChunk* o = st->outChunks[0];
        bytes += static_cast<std::size_t>(o->bytes);
        if (keep != nullptr) keep->insert(keep->end(), o->data, o->data + o->bytes);
    }
    QEngCallEnd(st);
    return bytes;
}

// The check runs outside the timed loop and also builds the static inputs, so neither is timed.
// Each iteration does include setting up and ending the operation. The byte count covers grey and
// Omega output.
void nselector(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<unsigned char> out;
    select_once(&out);
    if (out != in.expected) {
        state.SkipWithError("nselector output differs from the per-pixel selection");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) bytes = select_once(nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Copies exactly as many bytes as nselector was checked to produce. The two barriers keep the
// compiler from dropping a copy whose result is never read.
void memcpy_output(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<unsigned char> out(in.expected.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.expected.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

// The function names become the row names that BENCHROWS looks up, so a rename has to be made in
// both places.
BENCHMARK(nselector)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_output)->Unit(benchmark::kMillisecond);

// No goal is set: nselector prints beside memcpy of its output bytes.
BENCHROWS(benchrows::info("nselector", "memcpy_output"));

}  // namespace

BENCHROWS_MAIN();
