/*
 * Checks the PDF stream filters and the two drivers that run them, with fixed bytes, error texts,
 * round trips and other programs' coders. Most tests use run_sb, which puts data into a stream's
 * buffer, lets PDFProcessCodecSB replace it in place and drains the result; run_chunked pushes the
 * same bytes through the chunk adapter with little room for output. A recording codec, Spy, takes
 * a filter's place where the test is about the chunks the driver feeds and the buffer it leaves
 * behind. Inputs come from sample(), which is seeded, so a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "qeng_env.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace {

using namespace pdftest;
using Bytes = std::vector<std::uint8_t>;
using Init = PDFCodec* (*)(PDFDocument*, PDFObject*, PDFObject*, int);

// Uses the string's length and not a terminator, so zero bytes inside it are kept.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Coded {
    int result = 0;
    Bytes out;
    Error error;
};

PDFObject* stream_with(PDFDocument* d, const Bytes& data) {
    PDFObject* s = PDFCreateStream(d);
    // An empty vector may have a null data pointer, so nothing is appended and the stream keeps
    // its empty buffer.
    if (!data.empty()) QEngSBAppend(s->u.stream.data, data.data(), intptr_t(data.size()));
    return s;
}

// Reading consumes the bytes, so the buffer is empty afterwards and a second call returns nothing.
Bytes drain(QEngSB* sb) {
    Bytes out(std::size_t(QEngSBBytesAvailable(sb)));
    if (!out.empty()) QEngSBRead(sb, out.data(), intptr_t(out.size()));
    return out;
}

// The stream driver over a stream holding data.
Coded run_sb(Init init, int encode, const Bytes& data, PDFObject* (*parms)(PDFDocument*) = nullptr) {
    Coded r;
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    PDFObject* stream = stream_with(d, data);
    // Decode parameters are made by a callback because they have to be created in this run's own
    // document.
    PDFObject* p = parms ? parms(d) : nullptr;
    PDFCodec* codec = init(d, stream, p, encode);
    r.result = PDFProcessCodecSB(d, codec);
    codec->free(d, codec);
    // The driver writes its output to the buffer it read from, so the stream now holds the result.
    // After a failure it can also hold input that was not yet fed, as
    // DriverStopsWithTheBufferItLeaves shows.
    r.out = drain(stream->u.stream.data);
    r.error = error_of(d);
    PDFFreeObject(d, stream);
    PDFFreeObject(d, p);
    return r;
}

// The chunk adapter with input chunks of chunk_bytes and room bytes of output per call.
Coded run_chunked(Init init, int encode, const Bytes& data, std::size_t chunk_bytes,
                std::size_t room) {
    Coded r;
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    // This stream stays empty here: the data reaches the codec through its input chunks and the
    // output is gathered in r.out.
    PDFObject* stream = PDFCreateStream(d);
    PDFCodec* codec = init(d, stream, nullptr, encode);
    r.result = feed_chunks(d, codec, data, chunk_bytes, room, r.out);
    r.error = error_of(d);
    codec->free(d, codec);
    PDFFreeObject(d, stream);
    return r;
}

struct Filter {
    const char* name;
    Init init;
};
const Filter filters[] = {{"ASCIIHex", PDFInitAsciiHexCodec},
                          {"ASCII85", PDFInitAscii85Codec},
                          {"RunLength", PDFInitRunlengthCodec},
                          {"LZW", PDFInitLZWCodec}};

// The same kind, size and seed give the same bytes, since the standard fixes the sequence of
// mt19937. A kind that is not listed gives zeros.
Bytes sample(const std::string& kind, std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    if (kind == "random") {
        for (auto& x : b) x = std::uint8_t(rng());
    } else if (kind == "repeated") {
        // With just four byte values, neighbouring runs often merge into longer ones, so runs
        // beyond the 128 bytes of one RunLength block turn up as well. The last run is cut to fit
        // n.
        for (std::size_t i = 0; i < n;) {  // runs of 1 to 200 equal bytes
            const std::size_t len = std::min<std::size_t>(1 + rng() % 200, n - i);
            std::fill_n(b.begin() + std::ptrdiff_t(i), len, std::uint8_t(rng() % 4));
            i += len;
        }
    } else if (kind == "text") {
        // "~z> " holds the characters that have a special meaning in ASCII85, so they also occur
        // as plain data. The text may stop in the middle of a word when n is reached.
        static const char* words[] = {"the ", "scanner ", "page ", "of ", "PDF ", "stream\n",
                                      "imaging ", "(filter) ", "~z> ", "data, "};
        for (std::size_t i = 0; i < n;) {
            const char* w = words[rng() % 10];
            for (; *w && i < n; ++w) b[i++] = std::uint8_t(*w);
        }
    }
    return b;  // "zero": all zero bytes
}

struct Fixed {
    const char* what;
    Init init;
    int encode;
    // Strings with zero bytes inside are built with an explicit length. Literals such as "\xFE"
    // "a" are split because a hex escape would otherwise swallow the a as one more digit.
    std::string in;
    std::string out;
};

// In the RunLength cases a length byte L below 128 announces L + 1 literal bytes, one above 128
// repeats the next byte 257 - L times, and 128 ends the data. So 130 equal bytes become 0x81 (128
// times) and 0xFF (twice). A pair inside a literal is not worth a run of its own, while three
// equal bytes cut the literal in two.
TEST(PdfCodec, FixedOutputs) {
    // An odd hex digit at the end is completed with 0, so "6" gives 0x60. The ASCII85 tail "70"
    // stands for one byte: its digits 22 and 15, filled up with the top digit 84, make 1158239749,
    // whose top byte is 69, an E. Filled up with zeros it would give 68, a D.
    const Fixed cases[] = {
        {"hex decode 4a6>", PDFInitAsciiHexCodec, 0, "4a6>", "\x4A\x60"},
        {"hex decode white space", PDFInitAsciiHexCodec, 0, std::string("4\0a\t6\n1\f\r 2>junk", 16), "\x4A\x61\x20"},
        {"hex encode", PDFInitAsciiHexCodec, 1, "\x01\xAB", "01AB>"},
        {"hex encode empty", PDFInitAsciiHexCodec, 1, "", ">"},
        {"hex decode empty", PDFInitAsciiHexCodec, 0, "", ""},
        {"a85 encode four zeros", PDFInitAscii85Codec, 1, std::string(4, '\0'), "z~>"},
        {"a85 encode final group", PDFInitAscii85Codec, 1, std::string("\0\0\0\0\0", 5), "z!!~>"},
        {"a85 encode empty", PDFInitAscii85Codec, 1, "", "~>"},
        {"a85 decode two characters", PDFInitAscii85Codec, 0, "70~>", "E"},
        {"a85 decode z and white space", PDFInitAscii85Codec, 0, std::string("z\0\t\n\f\r 70~>", 11), std::string("\0\0\0\0E", 5)},
        {"a85 decode empty", PDFInitAscii85Codec, 0, "", ""},
        {"rl three equal", PDFInitRunlengthCodec, 1, "aaa", "\xFE" "a\x80"},
        {"rl two different", PDFInitRunlengthCodec, 1, "ab", "\x01" "ab\x80"},
        {"rl two equal", PDFInitRunlengthCodec, 1, "aa", "\xFF" "a\x80"},
        {"rl 130 equal", PDFInitRunlengthCodec, 1, std::string(130, 'q'), "\x81q\xFFq\x80"},
        {"rl pair inside literal", PDFInitRunlengthCodec, 1, "abbc", "\x03" "abbc\x80"},
        {"rl run cuts literal", PDFInitRunlengthCodec, 1, "abbbc", std::string("\x00" "a\xFE" "b\x00" "c\x80", 7)},
        {"rl encode empty", PDFInitRunlengthCodec, 1, "", "\x80"},
        {"rl decode", PDFInitRunlengthCodec, 0, "\x01" "ab\xFEz\x80" "tail", "abzzz"},
        {"rl decode empty", PDFInitRunlengthCodec, 0, "", ""},
        {"lzw decode empty", PDFInitLZWCodec, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Coded r = run_sb(c.init, c.encode, bytes_of(c.in));
        EXPECT_EQ(r.result, 1) << r.error;
        EXPECT_EQ(r.out, bytes_of(c.out));
    }
    // 128 literal bytes fill a block; the 129th starts a new one.
    Bytes ramp(129);
    // No two neighbours are equal, so the encoder finds no run and must write literals.
    for (int i = 0; i < 129; ++i) ramp[std::size_t(i)] = std::uint8_t(i);
    const Coded r = run_sb(PDFInitRunlengthCodec, 1, ramp);
    // A length byte and 128 literals, then a length byte with the last literal, then the end
    // marker: 132 bytes.
    ASSERT_EQ(r.out.size(), 1 + 128 + 2 + 1u);
    EXPECT_EQ(r.out[0], 127);
    EXPECT_EQ(r.out[129], 0);
    // This 128 is the ramp's last value, stored as data; the end marker, which has the same value,
    // follows it at index 131.
    EXPECT_EQ(r.out[130], 128);
}

struct BadCase {
    const char* what;
    Init init;
    std::string in;
    Error error;
};

TEST(PdfCodec, DecodeErrors) {
    // "uuuuu" is 85^5 - 1 = 4437053124, above the 4294967295 that four bytes hold. In the LZW
    // cases the first nine bits are 256, the clear code. The first then has seven bits left, too
    // few for a code; the second goes on with 258, a string that does not exist yet right after a
    // clear.
    const BadCase cases[] = {
        {"hex character", PDFInitAsciiHexCodec, "4ag>", {5, "pdf_asciihex", "Invalid Character in AsciiHex stream"}},
        {"hex no end", PDFInitAsciiHexCodec, "4a 6", {5, "pdf_asciihex", "Premature end of AsciiHex stream"}},
        {"a85 character", PDFInitAscii85Codec, "ab{~>", {5, "pdf_ascii85", "Invalid character in ASCII85 stream"}},
        {"a85 z in group", PDFInitAscii85Codec, "abz~>", {5, "pdf_ascii85", "Invalid character in ASCII85 stream"}},
        {"a85 lone tilde", PDFInitAscii85Codec, "ab~x", {5, "pdf_ascii85", "'~' found not as part of EOD token in ASCII85 stream"}},
        {"a85 tilde at end", PDFInitAscii85Codec, "ab~", {5, "pdf_ascii85", "'~' found not as part of EOD token in ASCII85 stream"}},
        {"a85 single digit", PDFInitAscii85Codec, "abcdea~>", {5, "pdf_ascii85", "ASCII85 stream terminates with single-character block"}},
        {"a85 no end", PDFInitAscii85Codec, "abcde", {5, "pdf_ascii85", "Premature end of ASCII85 stream"}},
        {"a85 group past 32 bits", PDFInitAscii85Codec, "uuuuu~>", {5, "pdf_ascii85", "ASCII85 group exceeds 32 bits"}},
        {"rl no end", PDFInitRunlengthCodec, "\x02" "ab", {5, "pdf_runlength", "Premature end of RunLength stream"}},
        {"rl no repeat byte", PDFInitRunlengthCodec, "\xFE", {5, "pdf_runlength", "Premature end of RunLength stream"}},
        {"lzw no end code", PDFInitLZWCodec, "\x80\x10", {5, "pdf_lzw", "Corrupt LZW stream"}},
        {"lzw string code after clear", PDFInitLZWCodec, "\x80\x40\x80", {5, "pdf_lzw", "Corrupt LZW stream"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Coded r = run_sb(c.init, 0, bytes_of(c.in));
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.error, c.error);
        // One byte in and one byte out per call splits each token, such as the "~" and the
        // character after it, across chunks. The error must be the same as when the data arrives
        // together.
        const Coded chunked = run_chunked(c.init, 0, bytes_of(c.in), 1, 1);
        EXPECT_EQ(chunked.result, 0);
        EXPECT_EQ(chunked.error, c.error);
    }
    Doc doc = new_doc();
    EXPECT_EQ(PDFProcessCodecSB(doc.get(), nullptr), 0);
    EXPECT_EQ(error_of(doc.get()), (Error{6, "pdf_codec", "PDFProcessCodecSB called with NULL codec"}));
    // Each misuse gets a fresh document, so the error read back cannot be left over from the call
    // before.
    Doc doc2 = new_doc();
    EXPECT_EQ(PDFProcessCodecChunk(doc2.get(), nullptr), 0);
    EXPECT_EQ(error_of(doc2.get()), (Error{6, "pdf_codec", "PDFProcessCodecChunk called with NULL codec"}));
    Doc doc3 = new_doc();
    // A codec can be made without a stream; it is the driver that refuses it. The caller still
    // owns the codec after the refusal and frees it.
    PDFCodec* codec = PDFInitAsciiHexCodec(doc3.get(), nullptr, nullptr, 0);
    EXPECT_EQ(PDFProcessCodecSB(doc3.get(), codec), 0);
    EXPECT_EQ(error_of(doc3.get()), (Error{6, "pdf_codec", "NULL SmartBuffer in pdfProcessCodecSB\n"}));
    codec->free(doc3.get(), codec);
}

// A codec that records the chunks it is given and copies them out; with stop set, on the
// chunk of that number (from 1) it fails after copying it (fail) or ends the data there.
struct Spy {
    // Has to stay the first member: the driver passes back a pointer to it, and spy_step casts
    // that pointer to the whole Spy.
    PDFCodec head;
    std::vector<std::pair<int, int>>* chunks;
    // 0 means no stop, which is what a zeroed Spy starts with.
    std::size_t stop;
    bool fail;
};

int spy_step(PDFDocument*, PDFCodec* codec) {
    auto* spy = reinterpret_cast<Spy*>(codec);
    PDFCodecInput* in = codec->input;
    if (codec->endOfData) return 1;  // what follows the end is not read
    // One chunk can take several calls when the output room is small; position 0 marks the first
    // of them, so the chunk is recorded once. This counts on room for at least one byte in that
    // first call, as position would otherwise still be 0 in the next.
    if (in->position == 0) spy->chunks->push_back({in->end, in->last});
    const bool stopping = spy->stop != 0 && spy->chunks->size() == spy->stop;
    // Copies as much as both sides allow, the unread input or the free output, whichever is less.
    const int n = std::min(in->end - in->position, codec->outputSize - codec->outputEnd);
    std::memcpy(codec->output + codec->outputEnd, in->data + in->position, std::size_t(n));
    in->position += n;
    // count and outputCount are derived from the positions and have to be brought up to date with
    // them before returning.
    in->count = in->end - in->position;
    codec->outputEnd += n;
    codec->outputCount = codec->outputEnd - codec->outputStart;
    // The end is declared when the chunk has been copied completely, so a chunk that needs several
    // calls is not cut short.
    if ((in->last || stopping) && in->count == 0) codec->endOfData = 1;
    return stopping && spy->fail ? 0 : 1;
}

// Whatever blocks the buffer holds, the codec is fed 16384-byte chunks and only the final
// one is marked last; a block with room to spare also takes the output behind its input.
TEST(PdfCodec, DriverChunks) {
    struct Case {
        std::size_t size, piece, block;  // bytes, appended in pieces into blocks of this size
        // The chunks expected, as pairs of byte count and last flag.
        std::vector<std::pair<int, int>> chunks;
    };
    // 40000 bytes are 2 * 16384 + 7232, however they were appended. Exactly 16384 bytes make one
    // chunk that is already marked last, with no empty one after it. The empty stream has no entry
    // here because its chunk depends on the direction.
    const Case cases[] = {
        {0, 0, 2000, {}},
        {16384, 16384, 2000, {{16384, 1}}},
        {40000, 40000, 2000, {{16384, 0}, {16384, 0}, {7232, 1}}},
        {40000, 1000, 2000, {{16384, 0}, {16384, 0}, {7232, 1}}},
        {20000, 20000, 65536, {{16384, 0}, {3616, 1}}},
        {100000, 50000, 2000, {{16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {1696, 1}}},
        {150000, 65536, 65536, {{16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {16384, 0}, {2544, 1}}},
    };
    for (int encode : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.piece) + "s" +
                         (encode ? " encode" : " decode"));
            Doc doc = new_doc();
            const Bytes data = sample("random", c.size, 3);
            PDFObject* stream = PDFCreateStream(doc.get());
            // The stream's own buffer is freed and replaced by one with the block size under test;
            // from here on the stream owns the new one.
            QEngSBFree(stream->u.stream.data);
            stream->u.stream.data = QEngSBInit(1, intptr_t(c.block));
            // For the empty case piece is 0, but the loop is not entered, so the step of 0 does no
            // harm.
            for (std::size_t at = 0; at < c.size; at += c.piece)
                QEngSBAppend(stream->u.stream.data, data.data() + at, intptr_t(std::min(c.piece, c.size - at)));
            std::vector<std::pair<int, int>> chunks;
            Spy spy{};
            spy.head.process = spy_step;
            spy.head.stream = stream;
            // Asks for the data chunk by chunk. The whole-stream codec further down leaves this at
            // 0.
            spy.head.chunkwise = 1;
            spy.head.encode = encode;
            spy.chunks = &chunks;
            ASSERT_EQ(PDFProcessCodecSB(doc.get(), &spy.head), 1);
            std::vector<std::pair<int, int>> expected = c.chunks;
            // An empty stream still leads to one call with no bytes, marked last for an encoder
            // and not for a decoder.
            if (c.size == 0) expected = {{0, encode}};  // an encoder owes its end marker
            EXPECT_EQ(chunks, expected);
            EXPECT_EQ(drain(stream->u.stream.data), data);
            PDFFreeObject(doc.get(), stream);
        }
    }
}

// A codec that fails or ends its data early leaves the buffer as the copying driver does,
// whether its chunks were read where they lie (whole blocks, one block) or copied out of
// small ones: on failure the bytes not yet fed, then the output appended so far; after an
// early end only the output.
TEST(PdfCodec, DriverStopsWithTheBufferItLeaves) {
    struct Shape {
        std::size_t step, block;  // appended step bytes at a time into blocks of this size
    };
    const Shape shapes[] = {{100000, 2000}, {2000, 2000}, {16384, 16384}, {65536, 65536}, {20000, 20000}};
    // 100000 bytes make seven chunks, the last of 1696 bytes, so a stop at 7 falls on the final
    // one.
    const std::size_t size = 100000, chunk = 16384;
    const Bytes data = sample("random", size, 5);
    // Both ends are clamped to the size, because 7 * 16384 = 114688 lies beyond the data.
    const auto at = [&](std::size_t from, std::size_t to) {
        return Bytes(data.begin() + std::ptrdiff_t(std::min(from, size)),
                     data.begin() + std::ptrdiff_t(std::min(to, size)));
    };
    for (const Shape& sh : shapes) {
        for (bool fail : {true, false}) {
            for (std::size_t stop : {1, 2, 5, 7}) {
                SCOPED_TRACE(std::to_string(sh.step) + "s into " + std::to_string(sh.block) +
                             (fail ? ", fails on " : ", ends on ") + std::to_string(stop));
                Doc doc = new_doc();
                PDFObject* stream = PDFCreateStream(doc.get());
                QEngSBFree(stream->u.stream.data);
                stream->u.stream.data = QEngSBInit(1, intptr_t(sh.block));
                for (std::size_t a = 0; a < size; a += sh.step)
                    QEngSBAppend(stream->u.stream.data, data.data() + a, intptr_t(std::min(sh.step, size - a)));
                std::vector<std::pair<int, int>> chunks;
                Spy spy{};
                spy.head.process = spy_step;
                spy.head.stream = stream;
                spy.head.chunkwise = 1;
                spy.chunks = &chunks;
                spy.stop = stop;
                spy.fail = fail;
                EXPECT_EQ(PDFProcessCodecSB(doc.get(), &spy.head), fail ? 0 : 1);
                // Nothing more may be fed once the codec has failed or declared the end.
                EXPECT_EQ(chunks.size(), stop);
                Bytes expected;
                if (fail) {
                    // For a failure on chunk 2 the buffer holds bytes 32768 to the end, then bytes
                    // 0 to 16383. The failing chunk itself is in neither part: it was already
                    // taken from the input, and what it wrote is not appended.
                    expected = at(stop * chunk, size);
                    const Bytes out = at(0, (stop - 1) * chunk);
                    expected.insert(expected.end(), out.begin(), out.end());
                } else {
                    // The chunk that ends the data counts as good, so its output is kept, while
                    // the input after it is dropped.
                    expected = at(0, stop * chunk);
                }
                EXPECT_EQ(drain(stream->u.stream.data), expected);
                PDFFreeObject(doc.get(), stream);
            }
        }
    }
}

// Codecs run one after another over one buffer, as a filter chain does: each reads what the
// last one wrote, from blocks whose room the next one is lent for its own output.
TEST(PdfCodec, ChainOverOneBuffer) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    const Bytes data = sample("random", 300000, 9);
    PDFObject* stream = stream_with(d, data);
    // A reference to the stream's pointer and not a copy, so it stays right even if the stream is
    // given another buffer.
    QEngSB*& sb = stream->u.stream.data;
    // The lambda returns nothing because ASSERT_NE needs a plain return. A failure there leaves
    // just the lambda, not the test.
    const auto run = [&](Init init, int encode) {
        PDFCodec* codec = init(d, stream, nullptr, encode);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(PDFProcessCodecSB(d, codec), 1);
        codec->free(d, codec);
    };
    run(PDFInitAsciiHexCodec, 1);
    // Two digits per byte and the closing ">": 600001 bytes, with no line breaks added.
    EXPECT_EQ(QEngSBBytesAvailable(sb), intptr_t(2 * data.size() + 1));
    run(PDFInitFlateCodec, 1);
    run(PDFInitAscii85Codec, 1);
    // The decoders run in the reverse order of the encoders, as each has to undo the last one
    // still applied.
    run(PDFInitAscii85Codec, 0);
    run(PDFInitFlateCodec, 0);
    run(PDFInitAsciiHexCodec, 0);
    EXPECT_EQ(drain(sb), data);
    PDFFreeObject(d, stream);
}

// A decoder's end marker ends the data: bytes after it, in later chunks too, are dropped.
TEST(PdfCodec, BytesAfterTheEndMarkerAreDropped) {
    Bytes data = bytes_of("41>");
    // The x's fill several chunks after the marker. They are no hex digits, so reading one of them
    // as data would end in an error and not in silence.
    data.resize(50000, 'x');
    const Coded r = run_sb(PDFInitAsciiHexCodec, 0, data);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, bytes_of("A"));
}

TEST(PdfCodec, AnyChunkAndRoomGiveTheSameBytes) {
    // 4000 bytes of four kinds joined together, so that runs, literals, zero groups and plain text
    // meet within one stream.
    const Bytes plain = [] {
        Bytes b = sample("text", 1500, 1);
        const Bytes r = sample("repeated", 1500, 2), z(300, 0), x = sample("random", 700, 4);
        b.insert(b.end(), r.begin(), r.end());
        b.insert(b.end(), z.begin(), z.end());
        b.insert(b.end(), x.begin(), x.end());
        return b;
    }();
    for (const auto& f : filters) {
        const Coded coded = run_sb(f.init, 1, plain);
        ASSERT_EQ(coded.result, 1) << f.name;
        ASSERT_EQ(run_sb(f.init, 0, coded.out).out, plain) << f.name;
        // Rooms up to 7 include sizes smaller than one ASCII85 group, so a codec must be able to
        // stop within a group and go on in the next call.
        for (std::size_t room = 1; room <= 7; ++room) {
            for (std::size_t chunk : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
                SCOPED_TRACE(std::string(f.name) + " room " + std::to_string(room) + " chunk " +
                             std::to_string(chunk));
                const Coded enc = run_chunked(f.init, 1, plain, chunk, room);
                EXPECT_EQ(enc.result, 1) << enc.error;
                // Compared with the stream driver's bytes, which is stricter than a round trip:
                // the encoder's choices may not depend on where chunks end.
                EXPECT_EQ(enc.out, coded.out);
                const Coded dec = run_chunked(f.init, 0, coded.out, chunk, room);
                EXPECT_EQ(dec.result, 1) << dec.error;
                EXPECT_EQ(dec.out, plain);
                // Leaves at the first combination that fails, as the others would print the same
                // large buffers again.
                if (HasFailure()) return;
            }
        }
    }
}

// A whole-stream codec through the chunk adapter: gathered, run once, handed out.
int reverse_whole(PDFDocument*, PDFCodec* codec) {
    // Draining first leaves the buffer empty, so the append writes the result alone. The first
    // byte out is the last byte in, so the order comes out right just when the whole stream was
    // gathered before this runs.
    Bytes all = drain(codec->stream->u.stream.data);
    std::reverse(all.begin(), all.end());
    if (!all.empty()) QEngSBAppend(codec->stream->u.stream.data, all.data(), intptr_t(all.size()));
    return 1;
}

TEST(PdfCodec, WholeStreamCodecThroughTheChunkAdapter) {
    Doc doc = new_doc();
    PDFObject* stream = PDFCreateStream(doc.get());
    PDFCodec codec{};
    codec.process = reverse_whole;
    codec.stream = stream;
    const Bytes data = sample("text", 1000, 9);
    std::uint8_t out[3];
    PDFCodecInput chunk{};
    // The codec keeps pointing at this one chunk, which the loop refills in place.
    codec.input = &chunk;
    codec.output = out;
    codec.outputSize = 3;
    Bytes got;
    std::size_t fed = 0;
    // The guard ends the loop if the codec never finishes. The data needs 143 chunks of input and
    // 334 pieces of output, far fewer than 10000 calls.
    for (int guard = 0; guard < 10000 && !codec.endOfData; ++guard) {
        // New input is set when the last chunk is used up; replacing it earlier would lose the
        // bytes not yet read.
        if (chunk.count == 0 && fed < data.size()) {
            const std::size_t n = std::min<std::size_t>(7, data.size() - fed);
            chunk.data = const_cast<std::uint8_t*>(data.data() + fed);
            chunk.size = chunk.end = chunk.count = int32_t(n);
            chunk.position = 0;
            fed += n;
            chunk.last = fed == data.size();
        }
        // Starts each call with all three bytes of room, as the output of the call before was
        // already copied to got.
        codec.outputStart = codec.outputEnd = 0;
        ASSERT_EQ(PDFProcessCodecChunk(doc.get(), &codec), 1);
        got.insert(got.end(), out, out + codec.outputEnd);
    }
    EXPECT_EQ(got, Bytes(data.rbegin(), data.rend()));
    EXPECT_EQ(codec.totalIn, 1000);
    EXPECT_EQ(codec.totalOut, 1000);
    PDFFreeObject(doc.get(), stream);
}

// Parameters that make LZW codes widen one code later than the default. Encoder and decoder must
// both be given them, or the decoder reads codes of the wrong width from the first widening on.
PDFObject* late_change(PDFDocument* d) {
    PDFObject* p = PDFCreateDict(d);
    PDFAddDictEntry(d, p, "EarlyChange", PDFCreateInteger(d, 0));
    return p;
}

// Others' coders judge ours and ours read theirs: Python's ASCII85 and hex, qpdf's
// RunLength and LZW decoders (EarlyChange 1 and 0), on every size that crosses a chunk.
TEST(PdfCodecPeers, PythonAndQpdf) {
    // A missing tool fails the test instead of skipping it, so the comparison cannot drop out
    // unnoticed.
    ASSERT_TRUE(testsupport::have_tool("qpdf")) << "qpdf is needed to judge the filters";
    // Megabyte streams stay in memory here; spilling is covered by the smaller tests.
    struct MemoryLimit {
        MemoryLimit() { QEngSetenv("QENG_MEMORY_MAX", "100000000"); }
        // Clears the setting in the destructor, so it is also undone when an ASSERT leaves the
        // test early and does not reach later tests.
        ~MemoryLimit() { QEngSetenv("QENG_MEMORY_MAX", nullptr); }
    } memory_limit;
    testsupport::TempDir dir;
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (std::size_t size : {0, 1, 4, 16383, 16384, 16385, 40000, 1000000})
        for (const char* kind : {"random", "zero", "repeated", "text"})
            inputs.push_back({std::string(kind) + "_" + std::to_string(size), sample(kind, size, unsigned(size))});
    // The peer script and this test exchange files by name and suffix. The raw data has to be
    // there before the script's encode step, and our encoded files before its check step.
    for (const auto& [name, data] : inputs) testsupport::write_file(dir / (name + ".raw"), data);
    const std::string peers =
        testsupport::python() + " " +
        (testsupport::source_dir() / "tests/imgforge/pdf/filter_peers.py").string();
    ASSERT_EQ(testsupport::run(peers + " encode " + dir.path().string()), 0);
    for (const auto& [name, data] : inputs) {
        SCOPED_TRACE(name);
        const Coded a85 = run_sb(PDFInitAscii85Codec, 0, testsupport::read_file(dir / (name + ".py85")));
        EXPECT_EQ(a85.result, 1) << a85.error;
        // Compares inside EXPECT_TRUE so that a mismatch does not print up to a million bytes.
        EXPECT_TRUE(a85.out == data) << "ASCII85 from Python";
        const Coded hex = run_sb(PDFInitAsciiHexCodec, 0, testsupport::read_file(dir / (name + ".pyhex")));
        EXPECT_EQ(hex.result, 1) << hex.error;
        EXPECT_TRUE(hex.out == data) << "hex from Python";
        testsupport::write_file(dir / (name + ".our85"), run_sb(PDFInitAscii85Codec, 1, data).out);
        testsupport::write_file(dir / (name + ".ourhex"), run_sb(PDFInitAsciiHexCodec, 1, data).out);
        testsupport::write_file(dir / (name + ".ourrl"), run_sb(PDFInitRunlengthCodec, 1, data).out);
        const Coded lzw = run_sb(PDFInitLZWCodec, 1, data);
        testsupport::write_file(dir / (name + ".ourlzw"), lzw.out);
        // Late change on every size that crosses a chunk; of the large ones, text only
        // (each large case costs seconds under the sanitizers).
        if (data.size() > 40000 && name.rfind("text", 0) != 0) continue;
        const Coded lzw0 = run_sb(PDFInitLZWCodec, 1, data, late_change);
        testsupport::write_file(dir / (name + ".ourlzw0"), lzw0.out);
        // Our decoder reads it back, and the two variants differ once codes widen.
        EXPECT_TRUE(run_sb(PDFInitLZWCodec, 0, lzw0.out, late_change).out == data);
        // All-zero data is left out because each of its strings is one byte longer than the last:
        // 16383 zeros take about 181 codes, too few to get past nine bits, and the two variants
        // then agree.
        if (data.size() >= 16383 && data != Bytes(data.size(), 0)) {
            EXPECT_NE(lzw.out, lzw0.out);
        }
    }
    std::string report;
    EXPECT_EQ(testsupport::run(peers + " check " + dir.path().string(), &report), 0) << report;
}

// libtiff's PackBits (with the end byte PDF adds) and LZW strips decode through ours.
Bytes tiff_strip(const testsupport::TempDir& dir, const Bytes& pixels, uint32_t width,
                 const char* compression) {
    // The width has to divide the number of pixels, or the last ones would fall outside the image.
    const uint32_t height = uint32_t(pixels.size() / width);
    const auto plain = dir / "plain.tif", coded = dir / "coded.tif";
    TIFF* t = TIFFOpen(plain.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // All rows go into one strip, and tiffcp is given the same height with -r, so strip 0 of the
    // copy holds the whole compressed image.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(pixels.data()), tmsize_t(pixels.size()));
    TIFFClose(t);
    const std::string cmd = "tiffcp -c " + std::string(compression) + " -r " +
                            std::to_string(height) + " " + plain.string() + " " + coded.string();
    // An empty result stands for failure here and below; the caller asserts that it is not empty.
    if (testsupport::run(cmd) != 0) return {};
    t = TIFFOpen(coded.c_str(), "r");
    if (t == nullptr) return {};
    Bytes raw(std::size_t(TIFFRawStripSize(t, 0)));
    // Reads the strip's bytes as stored, without decoding them, since they are the input for our
    // decoder.
    TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(t);
    return raw;
}

TEST(PdfCodecPeers, LibtiffStripsDecodeThroughOurs) {
    ASSERT_TRUE(testsupport::have_tool("tiffcp")) << "tiffcp (libtiff-tools) is needed";
    testsupport::TempDir dir;
    for (std::size_t size : {1, 4, 16383, 16384, 16385, 40000, 1000000}) {
        for (const char* kind : {"random", "zero", "repeated", "text"}) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(size));
            const Bytes data = sample(kind, size, unsigned(size) + 1);
            // The largest size becomes 1000 rows of 1000 pixels, the others a single row. libtiff
            // packs each row on its own, so the large case also has runs that are broken off at
            // row ends.
            const uint32_t width = size == 1000000 ? 1000 : uint32_t(size);
            Bytes packbits = tiff_strip(dir, data, width, "packbits");
            ASSERT_FALSE(packbits.empty());
            // PackBits has no end marker, but our RunLength decoder reports a premature end
            // without one, so 128 is added.
            packbits.push_back(128);
            const Coded rl = run_sb(PDFInitRunlengthCodec, 0, packbits);
            EXPECT_EQ(rl.result, 1) << rl.error;
            EXPECT_TRUE(rl.out == data) << "PackBits";
            const Bytes lzw = tiff_strip(dir, data, width, "lzw");
            ASSERT_FALSE(lzw.empty());
            // Run without parameters, because TIFF's LZW widens its codes at the same early point
            // as the PDF default.
            const Coded decoded = run_sb(PDFInitLZWCodec, 0, lzw);
            EXPECT_EQ(decoded.result, 1) << decoded.error;
            EXPECT_TRUE(decoded.out == data) << "LZW";
        }
    }
}

}  // namespace
