// The text encodings run by name: their output on random bytes against Python's Ascii85
// and coreutils' base64 and basenc, decoding back whatever the chunking, the edge rows, the
// decoder's refusals, the compression stack they leave, and every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "op_runner.h"
#include "codecs/textenc_a85.h"
#include "qeng_compdata.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using namespace optest;
using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    // Zero groups make Ascii85's "z"; put a few where the four bytes are aligned.
    for (std::size_t at : {std::size_t{0}, std::size_t{400}, n / 2 & ~std::size_t{3}})
        for (std::size_t k = 0; k < 4 && at + k < n; ++k) b[at + k] = 0;
    return b;
}

// Groups that try the wide Ascii85 coders' edges, over random bytes: zero groups ending and
// starting the blocks of 8 and 16 groups, blocks of zero groups only (two of 8 in one of 16),
// and digit edges: multiples of 85^2 and 85^4 and their neighbours, 1 and the largest group.
Bytes a85_edge_groups() {
    Bytes b = random_bytes(4 * 512, 85);
    auto put = [&](std::size_t group, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) b[4 * group + std::size_t(k)] = static_cast<unsigned char>(v >> (24 - 8 * k));
    };
    for (std::size_t g : {7, 8, 15, 16, 17, 39, 40, 95, 96, 127}) put(g, 0);
    for (std::size_t g = 48; g < 64; ++g) put(g, 0);
    std::size_t g = 200;
    for (std::uint32_t k : {1u, 2u, 81u, 82u, 594466u})
        for (std::uint32_t d : {0u, 1u, 0xFFFFFFFFu}) put(g++, k * 7225 + d);
    for (std::uint32_t k : {1u, 2u, 81u, 82u})
        for (std::uint32_t d : {0u, 1u, 7225u, 0xFFFFFFFFu, 0u - 7225}) put(g++, k * 52200625 + d);
    for (std::uint32_t v : {1u, 84u, 85u, 7224u, 0xFFFFFFFFu, 0xFFFFFFFEu}) put(g++, v);
    return b;
}

// A header whose compression stack holds codes, bottom first.
HeaderPtr coded_header(QEngGenericHeader raw, std::vector<int> codes) {
    HeaderPtr h(hs(raw)->copy(hs(raw)));
    QEngCompressionData* comp = nullptr;
    EXPECT_EQ(QEngCreateCompressionData(&comp), 1);
    for (int code : codes) EXPECT_EQ(QEngPushCompressionData(comp, code, nullptr), 1);
    EXPECT_EQ(QEngSaveCompressionData(h.get(), comp), 1);
    comp->free(comp);
    return h;
}

std::string compressors(const QEngHeaderStruct* h) {
    const char* v = QEHdrGetHeaderParam(h->rest, "Compression", "compressors");
    return v != nullptr ? v : "(none)";
}

// The text encodings' arguments by name.
struct Encoding {
    const char* op;
    const char* method;  // asciiarmor's, or null
    int code;
};
const Encoding ascii85{"ascii85", nullptr, QENG_COMP_ASCII85};
const Encoding base64{"asciiarmor", "base64", QENG_COMP_BASE64};
const Encoding base16{"asciiarmor", "hex", QENG_COMP_BASE16};

std::vector<QEngWord> encode_args(const Encoding& e, const int* line_length = nullptr) {
    std::vector<QEngWord> a;
    if (e.method != nullptr)
        a.insert(a.end(), {reinterpret_cast<QEngWord>("method:s"), reinterpret_cast<QEngWord>(e.method), 0});
    if (line_length != nullptr)
        a.insert(a.end(), {reinterpret_cast<QEngWord>("linelength:i"), reinterpret_cast<QEngWord>(line_length), 0});
    return a;
}

// Encodes data as a coded stream below (deflate), so both sides count bytes, fed step
// bytes a call.
OpRun encode(const Encoding& e, const Bytes& data, std::size_t step, const int* line_length = nullptr) {
    HeaderPtr h = coded_header(raster(8, 1, 16, 16), {QENG_COMP_DEFLATE});
    return run_stream(e.op, encode_args(e, line_length), h.get(), {data}, 1, step);
}

// Decodes text whose stack says deflate then the encoding.
OpRun decode(const Encoding& e, const Bytes& text, std::size_t step) {
    HeaderPtr h = coded_header(raster(8, 1, 16, 16), {QENG_COMP_DEFLATE, e.code});
    return run_stream(e.op, flag("decode:"), h.get(), {text}, 1, step);
}

// What a judge writes for file.
Bytes judged(const std::string& command, const testsupport::TempDir& dir) {
    std::string out;
    EXPECT_EQ(testsupport::run(command + " > " + (dir / "judged").string(), &out), 0) << command << out;
    return testsupport::read_file(dir / "judged");
}

class TextEncoding : public RegisteredEngineTest {};

TEST_F(TextEncoding, EncodersEqualTheJudgesAndDecodeBackInAnyChunks) {
    IMGF_REQUIRE_JUDGE("base64");
    IMGF_REQUIRE_JUDGE("basenc");
    testsupport::TempDir dir;
    const Bytes data = random_bytes(100003, 151);
    // A short stream fed in chunks of every size from 1 to 9 bytes has its groups cut at
    // every place, on both sides of the runs that code six bytes (Base64) or one byte
    // (Base16) a step, at a cost the long one would multiply.
    const Bytes small(data.begin(), data.begin() + 4099);
    // Chunks of more than a block cut the wide coders' blocks anywhere; the last group is
    // cut to one and two bytes.
    Bytes edges1 = a85_edge_groups(), edges2 = edges1;
    edges1.push_back(0);
    edges2.insert(edges2.end(), {0xFF, 0});
    testsupport::write_file(dir / "data", data);
    testsupport::write_file(dir / "small", small);
    testsupport::write_file(dir / "edges1", edges1);
    testsupport::write_file(dir / "edges2", edges2);
    const int l76 = 76;
    struct Case {
        const char* what;
        const Encoding* e;
        const int* line_length;
        std::string judge, after;  // the judge's command before and after the file's name
    };
    const Case cases[] = {
        {"ascii85", &ascii85, nullptr,
         testsupport::python() + " -c \"import base64,sys; sys.stdout.buffer.write(base64.a85encode(open(sys.argv[1],'rb')"
                                 ".read()) + b'~>')\" ", ""},
        {"base64", &base64, nullptr, "base64 -w0 ", ""},
        {"base16", &base16, nullptr, "basenc --base16 -w0 ", ""},
        {"base64 linelength 76", &base64, &l76, "base64 -w76 ", " | head -c -1"},
        {"base16 linelength 76", &base16, &l76, "basenc --base16 -w76 ", " | head -c -1"},
        // Lines break inside groups, and after a last full line before the end marker.
        {"ascii85 linelength 76", &ascii85, &l76,
         testsupport::python() + " -c \"import base64,sys; d = open(sys.argv[1],'rb').read(); "
                                 "e = base64.a85encode(d); sys.stdout.buffer.write(base64.a85encode(d, wrapcol=76)"
                                 " + (b'\\n' if len(e) % 76 == 0 else b'') + b'~>')\" ", ""},
    };
    struct Stream {
        const char* name;
        const Bytes* data;
        std::vector<std::size_t> encode_steps, decode_steps;
    };
    const Stream streams[] = {
        {"data", &data, {0, 7}, {1, 3, 7}},
        {"small", &small, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"edges1", &edges1, {0, 37, 67, 101, 1001}, {0, 37}},
        {"edges2", &edges2, {0, 37, 67, 101, 1001}, {0, 37}},
    };
    for (const Case& c : cases)
        for (const Stream& s : streams) {
            SCOPED_TRACE(std::string(c.what) + ", " + s.name);
            const Bytes want = judged(c.judge + (dir / s.name).string() + c.after, dir);
            ASSERT_GT(want.size(), s.data->size());
            for (std::size_t step : s.encode_steps) {
                SCOPED_TRACE("bytes per chunk " + std::to_string(step));
                OpRun r = encode(*c.e, *s.data, step, c.line_length);
                ASSERT_EQ(r.process, 1) << r.message;
                EXPECT_TRUE(r.ended);
                EXPECT_EQ(first_difference(r.out, want), "");
            }
            for (std::size_t step : s.decode_steps) {
                SCOPED_TRACE("decoding, bytes per chunk " + std::to_string(step));
                OpRun r = decode(*c.e, want, step);
                ASSERT_EQ(r.process, 1) << r.message;
                EXPECT_TRUE(r.ended);
                EXPECT_EQ(first_difference(r.out, *s.data), "");
            }
        }
}

// The Ascii85 group coder on each unit this processor runs (the engine takes the widest)
// against the judge, with the blocks starting at each of the first 16 groups and the room
// cut anywhere: what it makes is then the judge's text of the groups it used.
TEST_F(TextEncoding, Ascii85GroupsOnEveryUnit) {
    using imgforge::textenc::a85::Unit;
    testsupport::TempDir dir;
    const Bytes data = a85_edge_groups();
    testsupport::write_file(dir / "data", data);
    const Bytes want =
        judged(testsupport::python() + " -c \"import base64,sys; sys.stdout.buffer.write(base64.a85encode("
                                       "open(sys.argv[1],'rb').read()))\" " + (dir / "data").string(), dir);
    // Where each group's characters start in want.
    std::vector<std::size_t> at{0};
    for (std::size_t k = 0; k < data.size(); k += 4)
        at.push_back(at.back() + (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 0 && data[k + 3] == 0 ? 1 : 5));
    ASSERT_EQ(at.back(), want.size());
    for (Unit unit : {Unit::scalar, Unit::avx2, Unit::avx512}) {
        if (!imgforge::textenc::a85::usable(unit)) continue;
        SCOPED_TRACE("unit " + std::to_string(int(unit)));
        for (std::size_t first = 0; first < 16; ++first)
            for (std::size_t room : {std::size_t{0}, std::size_t{4}, std::size_t{47}, std::size_t{87},
                                     std::size_t{88}, std::size_t{301}, want.size()}) {
                SCOPED_TRACE("from group " + std::to_string(first) + ", room " + std::to_string(room));
                // Up to three bytes of a cut group after the whole ones.
                const std::size_t src_n = data.size() - 4 * first - first % 4, whole = src_n / 4;
                Bytes out(room + 8, 0xEE);
                const auto r =
                    imgforge::textenc::a85::encode_groups(data.data() + 4 * first, src_n, out.data(), room, unit);
                ASSERT_EQ(r.used % 4, 0u);
                const std::size_t groups = r.used / 4;
                ASSERT_LE(groups, whole);
                EXPECT_EQ(r.produced, at[first + groups] - at[first]);
                ASSERT_LE(r.produced, room);
                // It stops only for want of a whole group or of room.
                if (groups < whole) {
                    EXPECT_GT(at[first + groups + 1] - at[first], room);
                }
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(r.produced),
                                       want.begin() + std::ptrdiff_t(at[first])));
                EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(room), out.end(), [](unsigned char c) {
                    return c == 0xEE;
                })) << "written past the room";
            }
    }
}

TEST_F(TextEncoding, EdgeRows) {
    const int l4 = 4;
    struct Case {
        const char* what;
        const Encoding* e;
        Bytes data;
        const int* line_length;
        std::string text;
    };
    const Case cases[] = {
        {"ascii85 nothing is its end mark", &ascii85, {}, nullptr, "~>"},
        {"ascii85 zero group", &ascii85, {0, 0, 0, 0}, nullptr, "z~>"},
        {"ascii85 one byte", &ascii85, {0x41}, nullptr, "5l~>"},
        {"ascii85 a last zero byte is no z", &ascii85, {0}, nullptr, "!!~>"},
        {"ascii85 the end marker does not break", &ascii85, {'a', 'b', 'c', 'd'}, &l4, "@:E_\nW~>"},
        {"base64 nothing", &base64, {}, nullptr, ""},
        {"base64 three bytes", &base64, {'a', 'b', 'c'}, nullptr, "YWJj"},
        {"base64 one byte", &base64, {'a'}, nullptr, "YQ=="},
        {"base64 two bytes", &base64, {'a', 'b'}, nullptr, "YWI="},
        {"base64 the padded group does not break", &base64, {'a', 'b', 'c', 'd'}, &l4, "YWJj\nZA=="},
        {"base16 nothing", &base16, {}, &l4, ""},
        {"base16", &base16, {0x0A, 0xFF}, nullptr, "0AFF"},
        {"base16 linelength 4", &base16, {1, 2, 0xAB, 0xCD}, &l4, "0102\nABCD\n"},
    };
    for (const Case& c : cases)
        for (std::size_t step : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            OpRun r = encode(*c.e, c.data, step, c.line_length);
            ASSERT_EQ(r.process, 1) << r.message;
            EXPECT_EQ(text_of(r.out), c.text);
            OpRun back = decode(*c.e, r.out, step);
            ASSERT_EQ(back.process, 1) << back.message;
            EXPECT_EQ(back.out, c.data);
        }
    struct Decoded {
        const char* what;
        const Encoding* e;
        std::string text;
        Bytes data;
    };
    const Decoded decoded[] = {
        {"base16 lower case, blanks and line breaks", &base16, " 0a\r\nf f\t", {0x0A, 0xFF}},
        {"base64 remnant of 2", &base64, "YQ", {'a'}},
        {"base64 remnant of 3", &base64, "YWI", {'a', 'b'}},
        {"base64 blanks inside the padding", &base64, "Y Q = \n=", {'a'}},
        {"base64 whole groups without padding", &base64, "YWJj", {'a', 'b', 'c'}},
        {"ascii85 white space and a last group of 4", &ascii85, " @:E\n_W ~>", {'a', 'b', 'c', 'd'}},
        {"ascii85 what follows the end is not read", &ascii85, "5l~>{{{", {0x41}},
        {"ascii85 z between groups", &ascii85, "@:E_Wz5l~>", {'a', 'b', 'c', 'd', 0, 0, 0, 0, 0x41}},
        {"ascii85 the largest group", &ascii85, "s8W-!~>", {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Decoded& c : decoded)
        for (std::size_t step : {0, 1, 3}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            OpRun r = decode(*c.e, bytes_of(c.text), step);
            ASSERT_EQ(r.process, 1) << r.message;
            EXPECT_EQ(r.out, c.data);
        }
}

TEST_F(TextEncoding, DecoderRefusals) {
    struct Case {
        const char* what;
        const Encoding* e;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"z in a group", &ascii85, "abz~>", "QE-09: Badly encoded stream, 'z' found within encoding group."},
        {"~ after one digit", &ascii85, "abcdea~>", "QE-09: Invalid termination group, only one character."},
        {"~x", &ascii85, "ab~x", "QE-09: Invalid character after ~ in terminator, ascii 120."},
        {"~ at the end", &ascii85, "ab~", "QE-09: Incorrectly terminated stream."},
        {"no ~>", &ascii85, "abcde", "QE-09: Incorrectly terminated stream."},
        {"nothing, not even ~>", &ascii85, "", "QE-09: Incorrectly terminated stream."},
        {"character outside the digits", &ascii85, "ab{~>", "QE-09: Invalid character in encoded stream, ascii 123."},
        {"byte above 127", &ascii85, "ab\xC1~>", "QE-09: Invalid character in encoded stream, ascii 193."},
        {"group above 32 bits", &ascii85, "s8W-\"~>", "QE-09: Badly encoded stream, group value above 0xFFFFFFFF."},
        {"last group above 32 bits", &ascii85, "uuuu~>", "QE-09: Badly encoded stream, group value above 0xFFFFFFFF."},
        {"= first", &base64, "=AAA", "QE-09: Incorrectly terminated stream."},
        {"= second", &base64, "A===", "QE-09: Incorrectly terminated stream."},
        {"characters after =", &base64, "QQ=x", "QE-09: Incorrectly terminated stream, characters after the =."},
        {"one = in the third place", &base64, "QQ=", "QE-09: Incorrectly terminated stream."},
        {"remnant of 1", &base64, "YWJjZ", "QE-09: Incorrectly terminated stream."},
        {"base64 invalid character", &base64, "QQ!A", "QE-09: Invalid character in encoded stream."},
        {"odd hex", &base16, "0AF", "QE-09: Incorrectly terminated stream."},
        {"not a hex digit", &base16, "0G", "QE-09: Invalid character in encoded stream."},
        {"hex byte above 127", &base16, "0\xC1", "QE-09: Invalid character in encoded stream."},
    };
    for (const Case& c : cases)
        for (std::size_t step : {0, 1, 3}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            OpRun r = decode(*c.e, bytes_of(c.text), step);
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.process, 0);
            EXPECT_EQ(r.message, c.message);
        }
    // Decoding to a raster: bytes past its last line are no part of it.
    HeaderPtr h = coded_header(raster(8, 1, 2, 1), {QENG_COMP_BASE16});
    for (const char* text : {"0102\n03", "01020304"})
        for (std::size_t step : {0, 1}) {
            SCOPED_TRACE(std::string(text) + ", step " + std::to_string(step));
            OpRun r = run_stream("asciiarmor", flag("decode:"), h.get(), {bytes_of(text)}, 1, step);
            EXPECT_EQ(r.process, 0);
            EXPECT_EQ(r.message, "QE-09: Encoded data continue past the image's end.");
        }
    // No text at all holds none of the raster's lines.
    OpRun empty = run_stream("asciiarmor", flag("decode:"), h.get(), {Bytes{}}, 1, 0);
    EXPECT_EQ(empty.process, 0);
    EXPECT_EQ(empty.message, "QE-09: The coded stream ended at line 0 of 1 (0 bytes over).");
}

TEST_F(TextEncoding, InitRefusals) {
    HeaderPtr raw = coded_header(raster(8, 1, 16, 16), {});
    HeaderPtr a85 = coded_header(raster(8, 1, 16, 16), {QENG_COMP_ASCII85});
    HeaderPtr b32 = coded_header(raster(8, 1, 16, 16), {QENG_COMP_BASE32});
    const int negative = -1;
    struct Case {
        const char* what;
        const char* op;
        std::vector<QEngWord> args;
        QEngHeaderStruct* header;
        const char* message;
    };
    const Case cases[] = {
        {"method base32", "asciiarmor", encode_args({"asciiarmor", "base32", 0}), raw.get(),
         "QE-02: Unsupported encoding method, only base16, hex and base64 are allowed."},
        {"an Ascii85 header to asciiarmor", "asciiarmor", flag("decode:"), a85.get(),
         "QE-04: Input is not encoded with a format supported by AsciiArmor."},
        {"a base32 header to asciiarmor", "asciiarmor", flag("decode:"), b32.get(),
         "QE-04: Input is not encoded with a format supported by AsciiArmor."},
        {"raw data to ascii85", "ascii85", flag("decode:"), raw.get(), "QE-04: Input is not compressed with Ascii85."},
        {"negative line length", "ascii85", encode_args(ascii85, &negative), raw.get(),
         "QE-02: The line length must not be negative."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpRun r = run_stream(c.op, c.args, c.header, {Bytes(256)}, 16, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // Two input headers.
    QEngHeaderStruct* two[3] = {raw.get(), raw.get(), nullptr};
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(two), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("ascii85", argv, &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Requires only one input header.");
    QEngCallEnd(st);
}

// Each step's header: what the stack holds after it, and what a raster decodes to.
TEST_F(TextEncoding, CompressionStackAfterEachStep) {
    auto img = raster(8, 3, 5, 4);  // 15 bytes a line
    const Bytes rows = random_bytes(60, 7);
    OpRun hex = run_stream("asciiarmor", encode_args({"asciiarmor", "BASE16", 0}), hs(img), {rows}, 15, 1);
    ASSERT_EQ(hex.process, 1) << hex.message;
    ASSERT_TRUE(hex.header);
    EXPECT_EQ(compressors(hex.header.get()), "base16");
    EXPECT_EQ(hex.header->compression, QENG_COMP_BASE16);
    EXPECT_EQ(hex.header->minimumChunk, 1024u);
    EXPECT_EQ(hex.header->preferredChunk, 32u * 15);
    OpRun a85 = run_stream("ascii85", {}, hex.header.get(), {hex.out}, 1, 0);
    ASSERT_EQ(a85.process, 1) << a85.message;
    EXPECT_EQ(compressors(a85.header.get()), "ascii85 base16");
    EXPECT_EQ(a85.header->compression, QENG_COMP_ASCII85);
    EXPECT_EQ(a85.header->preferredChunk, 32u * 15);  // the coded input's own
    OpRun un85 = run_stream("ascii85", flag("decode:"), a85.header.get(), {a85.out}, 1, 3);
    ASSERT_EQ(un85.process, 1) << un85.message;
    EXPECT_EQ(compressors(un85.header.get()), "base16");
    EXPECT_EQ(un85.out, hex.out);
    OpRun unhex = run_stream("asciiarmor", flag("decode:"), un85.header.get(), {un85.out}, 1, 7);
    ASSERT_EQ(unhex.process, 1) << unhex.message;
    EXPECT_EQ(compressors(unhex.header.get()), "(none)");
    EXPECT_EQ(unhex.header->compression, 0);
    EXPECT_EQ(unhex.header->minimumChunk, 15u);
    EXPECT_EQ(unhex.out, rows);
}

TEST_F(TextEncoding, EachImageIsAStreamOfItsOwn) {
    auto img = raster(8, 1, 3, 2);
    const Bytes a = {1, 2, 3, 4, 5, 6}, b = {0, 0, 0, 0, 0, 0};
    OpRun r = run_stream("ascii85", {}, hs(img), {a, b}, 3, 1);
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(text_of(r.out), "!<N?+\"U4~>z!!!~>");
    OpRun s = run_stream("asciiarmor", {}, hs(img), {a, b}, 3, 1);
    ASSERT_EQ(s.process, 1) << s.message;
    EXPECT_EQ(text_of(s.out), "AQIDBAUGAAAAAAAA");
}

// A coded stream of no bytes is one empty image: Ascii85 still writes its end mark, which
// Python's Adobe decoder reads as nothing, and each decodes back to nothing.
TEST_F(TextEncoding, AnEmptyStreamIsOneEmptyImage) {
    testsupport::TempDir dir;
    for (const Encoding* e : {&ascii85, &base64, &base16}) {
        SCOPED_TRACE(e->method != nullptr ? e->method : e->op);
        OpRun r = encode(*e, {}, 0);
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.image_ends, (std::vector<std::size_t>{r.out.size()}));
        EXPECT_EQ(text_of(r.out), e == &ascii85 ? "~>" : "");
        OpRun back = decode(*e, r.out, 1);
        ASSERT_EQ(back.process, 1) << back.message;
        EXPECT_TRUE(back.ended);
        EXPECT_TRUE(back.out.empty());
        if (e != &ascii85) continue;
        testsupport::write_file(dir / "empty.a85", r.out);
        std::string said;
        EXPECT_EQ(testsupport::run(testsupport::python() +
                                       " -c \"import base64,sys; sys.exit(len(base64.a85decode(open(sys.argv[1],'rb')"
                                       ".read(), adobe=True)))\" " + (dir / "empty.a85").string(), &said),
                  0)
            << said;
    }
    // After an image, an empty last chunk ends the stream and starts no image.
    HeaderPtr h = coded_header(raster(8, 1, 16, 16), {QENG_COMP_DEFLATE});
    Driver op("ascii85", {}, h.get());
    ASSERT_TRUE(op.ready()) << op.message();
    Bytes out, one = {0x41}, none;
    bool ended = false;
    auto take = [&](const QEngChunk* o) {
        if (o == nullptr) return;
        if (o->bytes > 0 && o->data != nullptr) out.insert(out.end(), o->data, o->data + o->bytes);
        ended = ended || (o->flags & QENG_CHUNK_LAST) != 0;
    };
    ASSERT_TRUE(op.call(&one, 1, QENG_CHUNK_END_IMAGE, take)) << op.message();
    ASSERT_TRUE(op.call(&none, 0, QENG_CHUNK_LAST, take)) << op.message();
    for (int k = 0; k < 4 && !ended; ++k) ASSERT_TRUE(op.call(nullptr, 0, 0, take)) << op.message();
    EXPECT_TRUE(ended);
    EXPECT_EQ(text_of(out), "5l~>");
}

TEST_F(TextEncoding, EveryAllocationFailure) {
    const KnownFaults known;
    auto img = raster(8, 1, 9, 5);
    const Bytes rows = random_bytes(45, 3);
    for (const char* op : {"ascii85", "asciiarmor"})
        for (std::size_t feed : {0, 2}) {
            SCOPED_TRACE(std::string(op) + ", feed " + std::to_string(feed));
            const Walk w = walk_allocations(Op(op), {Input{hs(img), rows}}, feed, known);
            EXPECT_TRUE(w.completed);
            EXPECT_GT(w.failed, 0);
        }
    HeaderPtr coded = coded_header(raster(8, 1, 9, 5), {QENG_COMP_DEFLATE, QENG_COMP_ASCII85});
    const Walk w = walk_allocations(Op("ascii85", Args().flag("decode:")),
                                    {Input{coded.get(), bytes_of("@:E_Wz5l~>"), 1}}, 3, known);
    EXPECT_TRUE(w.completed);
}

}  // namespace
