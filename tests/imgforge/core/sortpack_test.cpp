// Sorting against Python's sorted, packing against libtiff-written strips and a NumPy
// model of the packed forms, and the printable-data templates.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_sortpack.h"
#include "qeng_tiff7.h"
#include "qeng_tiffql.h"
#include "testsupport.h"

namespace {

using testsupport::run;

// The comparison avoids subtracting: the random values span the full 32-bit range, and a
// difference such as 2000000000 - (-2000000000) would overflow. The context pointer must point to
// a long, which counts the calls.
int compare_ints(const void* a, const void* b, void* calls) {
    ++*static_cast<long*>(calls);
    const std::int32_t x = *static_cast<const std::int32_t*>(a), y = *static_cast<const std::int32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Copies the bytes in native order, which is also what Python's array type writes. A tail of fewer
// than four bytes is dropped by the division.
std::vector<std::int32_t> from_bytes(const std::vector<unsigned char>& b) {
    std::vector<std::int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// Python sorts each input in a process of its own, through files, while QEngQSort sorts the same
// vector in place. Sorted, reversed and equal inputs are there because a quicksort with a poorly
// chosen pivot turns quadratic on them.
TEST(QEngQSort, EqualsPythonSortedOnAMillion) {
    testsupport::TempDir dir;
    const std::size_t n = 1000000;
    std::mt19937 rng(7);
    struct Case {
        const char* what;
        std::vector<std::int32_t> v;
    };
    std::vector<Case> cases(4);
    cases[0].what = "random";
    cases[1].what = "sorted";
    cases[2].what = "reversed";
    cases[3].what = "equal";
    for (std::size_t i = 0; i < n; ++i) {
        cases[0].v.push_back(std::int32_t(rng()));
        cases[1].v.push_back(std::int32_t(i));
        // Runs from 1000000 down to 1, since i starts at 0.
        cases[2].v.push_back(std::int32_t(n - i));
        cases[3].v.push_back(42);
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto in = dir / "in.bin", out = dir / "out.bin";
        // The input has to be on disk before QEngQSort runs, because the sort overwrites c.v.
        testsupport::write_file(in, std::vector<unsigned char>(reinterpret_cast<unsigned char*>(c.v.data()),
                                                               reinterpret_cast<unsigned char*>(c.v.data() + n)));
        ASSERT_EQ(run(testsupport::python() +
                      " -c \"import array,sys; a=array.array('i'); a.frombytes(open(sys.argv[1],'rb').read()); "
                      "open(sys.argv[2],'wb').write(array.array('i', sorted(a)).tobytes())\" '" +
                      in.string() + "' '" + out.string() + "'"),
                  0);
        // Starts at zero for each input. The base-2 logarithm of a million is about 20, so the
        // limit of 60 calls per element below leaves a factor of three.
        long calls = 0;
        QEngQSort(c.v.data(), n, 4, &calls, compare_ints);
        EXPECT_EQ(c.v, from_bytes(testsupport::read_file(out)));
        // n log n, not n squared: a quadratic sort of a million would make 10^11 calls.
        EXPECT_LT(calls, 60L * long(n));
    }
    std::int32_t one[1] = {3};
    long calls = 0;
    QEngQSort(one, 1, 4, &calls, compare_ints);
    // The array has one element, so a count of 5 is harmless only if an element size of 0 makes
    // the sort return before it touches the data.
    QEngQSort(one, 5, 0, &calls, compare_ints);
    EXPECT_EQ(calls, 0);
}

// Without memory for its swap element the sort cannot run: the array stays as it was and
// the failure is said, not passed off as a sorted array.
TEST(QEngQSort, OutOfMemoryIsReported) {
    std::int32_t v[5] = {5, 1, 4, 2, 3};
    long calls = 0;
    testing::internal::CaptureStderr();
    // Armed just before the sort and disarmed right after it, so that the failure lands on the
    // sort's own first allocation.
    imgforge::memory_testing::fail_allocation(1);
    QEngQSort(v, 5, 4, &calls, compare_ints);
    imgforge::memory_testing::fail_allocation(0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<std::int32_t>(v, v + 5), (std::vector<std::int32_t>{5, 1, 4, 2, 3}));
    // No comparison was made, so the swap element is asked for before the sorting starts.
    EXPECT_EQ(calls, 0);
    EXPECT_NE(said.find("QE-06: QEngQSort: no memory for a 4-byte element; 5 elements left unsorted"),
              std::string::npos)
        << said;
    // The next allocation succeeds again, and so does the sort.
    QEngQSort(v, 5, 4, &calls, compare_ints);
    EXPECT_EQ(std::vector<std::int32_t>(v, v + 5), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
}

TEST(QEngPackBits, CaseTable) {
    const std::int32_t s[] = {1, 0, 3};
    unsigned char out[8] = {};
    // 1, 0 and 3 in two bits each are 01 00 11; two zero bits fill the byte, giving 01001100, or
    // 0x4C. The result points one past the last byte written.
    EXPECT_EQ(QEngPackBits(s, out, 2, 3), out + 1);
    EXPECT_EQ(out[0], 0x4C);
    // 12 bits: 16-bit words least significant byte first, so the bytes of the plain
    // most-significant-first stream appear pairwise exchanged.
    const std::int32_t t[] = {0xABC, 0xDEF, 0x123, 0x456};
    unsigned char w[8] = {};
    // Four samples of 12 bits are 48 bits, or three 16-bit words. The stream AB CD EF 12 34 56 is
    // therefore stored as CD AB 12 EF 56 34.
    EXPECT_EQ(QEngPackBits(t, w, 12, 4), w + 6);
    const unsigned char stream[6] = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56};
    for (int i = 0; i < 6; i += 2) {
        EXPECT_EQ(w[i], stream[i + 1]);
        EXPECT_EQ(w[i + 1], stream[i]);
    }
    std::int32_t back[4] = {};
    // Unpacking returns the place after the packed bytes it consumed, the same six that packing
    // wrote.
    EXPECT_EQ(QEngUnpackBits(w, back, 12, 4), w + 6);
    EXPECT_EQ(std::vector<std::int32_t>(back, back + 4), std::vector<std::int32_t>(t, t + 4));
    // Both directions refuse a depth they do not support with a null result, here 17 and 0 bits.
    EXPECT_EQ(QEngPackBits(t, w, 17, 4), nullptr);
    EXPECT_EQ(QEngUnpackBits(w, back, 0, 4), nullptr);
}

// Uncompressed strips of 1, 2 and 4 bits that libtiff wrote unpack to the samples given.
TEST(QEngUnpackBits, LibtiffStripsGiveTheSourceSamples) {
    IMGF_REQUIRE_JUDGE("convert");
    testsupport::TempDir dir;
    // A width of 37 leaves unused bits at the end of a row at every depth tested: 37 bits take 5
    // bytes, 74 take 10 and 148 take 19. Five rows at two per strip also make the last strip a
    // short one.
    const unsigned width = 37, height = 5;
    std::mt19937 rng(11);
    for (int bits : {1, 2, 4}) {
        SCOPED_TRACE(bits);
        const unsigned maxval = (1u << bits) - 1;
        std::vector<std::int32_t> samples(width * height);
        // The image is a binary PGM with one byte per sample, which works because maxval is at
        // most 15.
        std::string pgm = "P5 " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(maxval) + "\n";
        for (auto& v : samples) {
            v = std::int32_t(rng() % (maxval + 1));
            pgm += char(v);
        }
        const auto in = dir / "in.pgm", out = dir / "out.tif";
        testsupport::write_file(in, std::vector<unsigned char>(pgm.begin(), pgm.end()));
        ASSERT_EQ(run("convert '" + in.string() + "' -depth " + std::to_string(bits) +
                      " -compress none -define tiff:rows-per-strip=2 '" + out.string() + "'"),
                  0);
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2ReadTIFQL(out.c_str(), -1, &f), 1);
        std::uint16_t photo = 1;
        TIFF7GetPhotometric(f, f->firstIfd, &photo);
        TIFF7StripReader* r = TIFF7StartReadStripData(f, f->firstIfd, 0);
        ASSERT_NE(r, nullptr);
        std::vector<std::int32_t> got;
        std::uint8_t* buf = nullptr;
        std::uint32_t n = 0, rows = 0;
        // TIFF rows begin on a byte boundary, so the size is rounded up and each row is unpacked
        // by itself. Unpacking a whole strip in one call would take the padding bits for samples.
        const std::size_t row_bytes = (width * unsigned(bits) + 7) / 8;
        while (TIFF7ReadNextStripData(r, &buf, 0, &n, &rows) == 0) {
            for (std::uint32_t y = 0; y < rows; ++y) {
                std::vector<std::int32_t> row(width);
                ASSERT_NE(QEngUnpackBits(buf + y * row_bytes, row.data(), bits, width), nullptr);
                // Photometric 0 means that zero is white, the inverse of the PGM's scale. At 2
                // bits a stored 3 then stands for sample 0, and subtracting from maxval restores
                // it.
                for (auto v : row) got.push_back(photo == 0 ? std::int32_t(maxval) - v : v);
            }
            // Every read starts with a null buffer and size 0, as the first one did.
            buf = nullptr;
        }
        TIFF7EndReadStripData(r);
        __CloseTIFQL(f);
        EXPECT_EQ(got, samples);
    }
}

// Other depths against a NumPy model of the packed forms.
TEST(QEngPackBits, OtherDepthsEqualNumPyModel) {
    testsupport::TempDir dir;
    std::mt19937 rng(5);
    // An odd count makes narrow depths end inside a unit: 3003 bits at depth 3 need 376 bytes, and
    // 12012 bits at depth 12 need 751 words, so the zero padding is compared too.
    const std::size_t count = 1001;
    for (int bits : {3, 5, 7, 8, 9, 12, 15, 16, 32, 64}) {
        SCOPED_TRACE(bits);
        std::vector<std::int32_t> s(count);
        // Samples are masked to the depth because unpacking has to return them unchanged. From 32
        // bits on the whole value is kept, as shifting a 32-bit 1 that far is undefined.
        for (auto& v : s) v = bits >= 32 ? std::int32_t(rng()) : std::int32_t(rng() & ((1u << bits) - 1));
        // Sized for the widest depth, 64 bits or 8 bytes a sample, with 8 bytes to spare.
        std::vector<unsigned char> ours(count * 8 + 8);
        unsigned char* end = QEngPackBits(s.data(), ours.data(), bits, count);
        ASSERT_NE(end, nullptr);
        // Cut at the returned end, so the comparison with the model checks the packed length as
        // well as the bytes.
        ours.resize(std::size_t(end - ours.data()));
        const auto in = dir / "s.bin", out = dir / "p.bin";
        testsupport::write_file(in, std::vector<unsigned char>(reinterpret_cast<unsigned char*>(s.data()),
                                                               reinterpret_cast<unsigned char*>(s.data() + count)));
        // Below 8 bits the model is a plain stream, most significant bit first. From 9 to 15 the
        // stream is padded to 16 bits and the bytes of each word are exchanged. 16 and 32 are
        // little-endian integers, and 64 is the sample's 32 bits followed by a zero word, so 5
        // becomes 05 and seven zero bytes.
        const std::string model =
            "import numpy as np,sys\n"
            "b=int(sys.argv[1]); s=np.fromfile(sys.argv[2],dtype='<u4').astype(np.uint64)\n"
            "if b<8:\n"
            "  bits=((s[:,None]>>np.arange(b-1,-1,-1,dtype=np.uint64))&1).astype(np.uint8).ravel()\n"
            "  out=np.packbits(bits)\n"
            "elif b==8: out=(s&255).astype(np.uint8)\n"
            "elif b<16:\n"
            "  bits=((s[:,None]>>np.arange(b-1,-1,-1,dtype=np.uint64))&1).astype(np.uint8).ravel()\n"
            "  bits=np.concatenate([bits,np.zeros((-len(bits))%16,np.uint8)])\n"
            "  words=np.packbits(bits).reshape(-1,2)[:,::-1]\n"
            "  out=words.ravel()\n"
            "elif b==16: out=(s&65535).astype('<u2').view(np.uint8)\n"
            "elif b==32: out=s.astype('<u4').view(np.uint8)\n"
            "else: out=np.stack([s,np.zeros_like(s)],1).astype('<u4').view(np.uint8).ravel()\n"
            "out.tofile(sys.argv[3])\n";
        const auto script = dir / "model.py";
        testsupport::write_file(script, std::vector<unsigned char>(model.begin(), model.end()));
        ASSERT_EQ(run(testsupport::python() + " '" + script.string() + "' " + std::to_string(bits) + " '" + in.string() +
                      "' '" + out.string() + "'"),
                  0);
        EXPECT_EQ(ours, testsupport::read_file(out));
        std::vector<std::int32_t> back(count);
        ASSERT_NE(QEngUnpackBits(ours.data(), back.data(), bits, count), nullptr);
        EXPECT_EQ(back, s);
    }
}

TEST(QEngPData, EncodeCases) {
    char out[64];
    // The byte 10 becomes two hex digits, the dash is copied, and the string goes out as base64: 2
    // + 1 + 4 = 7 characters, not counting the terminator.
    EXPECT_EQ(QEngPDataEncode(out, "%c-%s", 10, "ab"), 7);
    EXPECT_STREQ(out, "0a-YWI=");
    // Three bytes fill a base64 group without padding, so four equals signs are added to mark the
    // end of the field. An empty string is that mark alone.
    EXPECT_EQ(QEngPDataEncode(out, "%s", "abc"), 8);
    EXPECT_STREQ(out, "YWJj====");
    EXPECT_EQ(QEngPDataEncode(out, "%s", ""), 4);
    EXPECT_STREQ(out, "====");
    // %h gives four hex digits, %% one percent sign and %i eight digits: 4 + 1 + 8 = 13.
    EXPECT_EQ(QEngPDataEncode(out, "%h%%%i", 0x12ab, 0x1234abcd), 13);
    EXPECT_STREQ(out, "12ab%1234abcd");
    EXPECT_EQ(QEngPDataEncode(out, "%q", 1), -1);
}

TEST(QEngPData, DecodeCases) {
    std::uint32_t i = 0;
    // %i needs eight hex digits and finds two.
    EXPECT_EQ(QEngPDataDecode("0a", "%i", &i), -1);
    std::uint16_t h = 0;
    unsigned char c = 0;
    // In these cases a successful result is the characters read plus the fields stored: 6 + 2 = 8
    // here, and 4 + 1 = 5 for the empty string below.
    EXPECT_EQ(QEngPDataDecode("12ab34", "%h%c", &h, &c), 8);
    EXPECT_EQ(h, 0x12ab);
    EXPECT_EQ(c, 0x34);
    char text[8];
    // %s takes two arguments, the buffer and its capacity.
    EXPECT_EQ(QEngPDataDecode("====", "%s", text, sizeof text), 5);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(QEngPDataDecode("0a-YWI=", "%c-%s", &c, text, sizeof text), 9);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(QEngPDataDecode("YWJj====", "%s", text, sizeof text), 9);
    EXPECT_STREQ(text, "abc");
    // The capacity bounds what a long field may write.
    char small[3];
    // The text "abc" needs four bytes with its terminator, one more than there is.
    EXPECT_EQ(QEngPDataDecode("YWJj====", "%s", small, sizeof small), -1);
    // A literal character in the format has to match the input.
    EXPECT_EQ(QEngPDataDecode("x", "y", &c), -1);
}

}  // namespace
