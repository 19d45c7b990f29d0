// The RunLengthDecode filter (ISO 32000-1, 7.4.5) in both directions.
//
// Exports PDFInitRunlengthCodec.
//
// The encoder is a three-mode state machine. In start mode (an empty or one-byte block) a
// second equal byte already makes a run; inside a literal block a run needs three equal
// bytes before the block is cut, since cutting for two would cost more than it saves.
// Blocks and runs hold at most 128 bytes.
#include "pdf/codec.h"
#include "pdf/errors.h"

namespace imgforge::pdf {
namespace {

constexpr int max_block = 128;
constexpr std::uint8_t end_of_data = 128;

enum Mode : int { start_mode, literal_mode, run_mode };
enum DecodeState : int { want_length, copying, want_byte, repeating };

struct RunCodec {
    PDFCodec head;
    Pending pending;
    std::uint8_t literal[max_block];
    int literal_count;
    int previous;  // the newest byte, -1 for none
    int run;       // equal bytes ending at the newest one
    int mode;
    int state;     // decoder
    int left;      // decoder: bytes still to copy or repeat
    int byte;      // decoder: the byte repeated
    int failed;
};

void put_literal(RunCodec& r, Step& s, int count) {
    std::uint8_t unit[max_block + 1];
    unit[0] = std::uint8_t(count - 1);
    std::memcpy(unit + 1, r.literal, std::size_t(count));
    r.pending.put(s, unit, std::size_t(count) + 1);
}

void put_run(RunCodec& r, Step& s) {
    const std::uint8_t unit[2] = {std::uint8_t(257 - r.run), std::uint8_t(r.previous)};
    r.pending.put(s, unit, 2);
}

void restart(RunCodec& r) {
    r.literal_count = 0;
    r.previous = -1;
    r.run = 0;
    r.mode = start_mode;
}

void encode_byte(RunCodec& r, Step& s, std::uint8_t b) {
    if (r.mode == run_mode) {
        if (b == r.previous) {
            if (++r.run == max_block) {
                put_run(r, s);
                restart(r);
            }
            return;
        }
        put_run(r, s);
        restart(r);
    }
    r.run = b == r.previous ? r.run + 1 : 1;
    r.previous = b;
    r.literal[r.literal_count++] = b;
    if (r.mode == start_mode) {
        if (r.literal_count > r.run)
            r.mode = literal_mode;
        else if (r.run >= 2)
            r.mode = run_mode;
    } else if (r.run >= 3) {
        put_literal(r, s, r.literal_count - r.run);
        r.mode = run_mode;
    } else if (r.literal_count == max_block) {
        put_literal(r, s, max_block);
        restart(r);
    }
}

int encode_step(PDFDocument*, PDFCodec* codec) {
    auto& r = *reinterpret_cast<RunCodec*>(codec);
    Step s(*codec);
    if (r.pending.flush(s)) {
        while (s.in < s.in_end && r.pending.empty()) encode_byte(r, s, *s.in++);
        if (s.input_done() && s.last() && r.pending.empty() && !codec->endOfData) {
            if (r.mode == run_mode)
                put_run(r, s);
            else if (r.literal_count > 0)
                put_literal(r, s, r.literal_count);
            r.pending.put(s, &end_of_data, 1);
            restart(r);
            codec->endOfData = 1;
        }
    }
    s.commit();
    return 1;
}

int decode_step(PDFDocument* doc, PDFCodec* codec) {
    auto& r = *reinterpret_cast<RunCodec*>(codec);
    if (r.failed) return 0;
    Step s(*codec);
    for (bool moved = true; moved && !codec->endOfData;) {
        moved = false;
        if (r.state == want_length || r.state == want_byte) {
            if (s.in == s.in_end) break;
            const std::uint8_t v = *s.in++;
            moved = true;
            if (r.state == want_byte) {
                r.byte = v;
                r.state = repeating;
            } else if (v < 128) {
                r.left = v + 1;
                r.state = copying;
            } else if (v > 128) {
                r.left = 257 - v;
                r.state = want_byte;
            } else {
                codec->endOfData = 1;
            }
            continue;
        }
        std::size_t n = std::min<std::size_t>(std::size_t(r.left), s.room());
        if (r.state == copying) n = std::min<std::size_t>(n, std::size_t(s.in_end - s.in));
        if (n == 0) break;
        if (r.state == copying) {
            std::memcpy(s.out, s.in, n);
            s.in += n;
        } else {
            std::memset(s.out, r.byte, n);
        }
        s.out += n;
        r.left -= int(n);
        if (r.left == 0) r.state = want_length;
        moved = true;
    }
    // Out of input in the last chunk with no end marker; a repeat still being written out
    // needs only room, not input.
    if (!codec->endOfData && s.input_done() && s.last() && r.state != repeating) {
        s.commit();
        r.failed = 1;
        return PDF_REPORT(doc, rl_premature);
    }
    s.commit();
    return 1;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge::pdf;

extern "C" PDFCodec* PDFInitRunlengthCodec(PDFDocument* doc, PDFObject* stream, PDFObject*,
                                           int encode) {
    auto* r = new_codec<RunCodec>(stream, encode, encode ? encode_step : decode_step);
    if (r == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_runlength");
        return nullptr;
    }
    r->head.chunkwise = 1;
    restart(*r);
    return &r->head;
}
