// Cabinet compressed buffers: the footer forms, store and load, the zlib states of older
// writers (made by Python's zlib) and states whose sizes lie.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "cabtest.h"
#include "compressedbuffer.h"
#include "testsupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define CAB_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The call sits in its own nested #if because a
// preprocessor without that feature could not parse it in the same condition.
#define CAB_UNDER_ASAN 1
#endif
#endif
#ifdef CAB_UNDER_ASAN
// The sanitizer's allocation hook (its header comes with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

using cabtest::CabinetTest;

namespace {

// Builds the footer by hand, so the expected bytes don't come from the class under test. footer(2,
// -1, 300, "COM5") gives 02, FF FF FF FF, 00 00 01 2C and the four letters, 13 bytes in all.
// Format 0 writes no format byte, which leaves 12.
ByteBuffer footer(uint8_t format, int32_t parameter, int32_t size, const char* signature) {
    ByteBuffer f;
    if (format) f.push_back(format);
    // Both numbers go out highest byte first. The cast to unsigned makes -1 shift as 0xFFFFFFFF,
    // so it becomes four FF bytes.
    for (int32_t v : {parameter, size})
        for (int shift = 24; shift >= 0; shift -= 8) f.push_back(uint8_t(uint32_t(v) >> shift));
    f.insert(f.end(), signature, signature + 4);
    return f;
}

ByteBuffer state_of(const ByteBuffer& data) {
    CabCompressedBuffer b;
    b.Store(data);
    return b.GetCompressedBufferState();
}

// A "COM4" state: Python's zlib stream of data, parameter 6, the size, "COM4".
ByteBuffer com4_state(const std::filesystem::path& dir, const ByteBuffer& data) {
    // The file names are fixed, so a second call in the same folder overwrites the first call's
    // files. States already returned are held in memory and stay as they were.
    const auto in = dir / "plain.bin", out = dir / "plain.zlib";
    testsupport::write_file(in, data);
    const std::string cmd = testsupport::python() + " -c \"import zlib,sys; open(sys.argv[2],'wb').write(zlib.compress(open(sys.argv[1],'rb').read(), 6))\" '" +
                            in.string() + "' '" + out.string() + "'";
    EXPECT_EQ(testsupport::run(cmd), 0);
    const auto z = testsupport::read_file(out);
    ByteBuffer state(z.begin(), z.end());
    // A deflate stream with a 32 KiB window starts with 0x78 in the zlib format, so this confirms
    // that Python wrote a zlib header and not raw deflate data.
    EXPECT_EQ(state[0], 0x78);
    const ByteBuffer f = footer(0, 6, int32_t(data.size()), "COM4");
    state.insert(state.end(), f.begin(), f.end());
    return state;
}

#ifdef CAB_UNDER_ASAN
// Limits the measurement to the calls under test. Both values are atomic because the hook runs on
// whichever thread allocates.
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
// Runs inside the allocator, so it must not allocate anything itself.
void on_malloc(const volatile void*, size_t bytes) {
    if (watching.load(std::memory_order_relaxed) && bytes > largest.load(std::memory_order_relaxed)) largest = bytes;
}
// The hooks are installed as a pair, so the free side needs a function even though nothing is
// measured there.
void on_free(const volatile void*) {}
#endif

}  // namespace

TEST_F(CabinetTest, EmptyBufferStateIsTheFooterAlone) {
    CabCompressedBuffer b;
    const ByteBuffer expected{0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 'C', 'O', 'M', '5'};
    EXPECT_EQ(b.GetCompressedBufferState(), expected);
    EXPECT_EQ(b.GetCompressedBufferStateSize(), 13u);
    // Filled beforehand, so the check below proves that reading an empty buffer clears the
    // caller's old bytes.
    ByteBuffer out{1, 2, 3};
    b.GetOriginalData(out);
    EXPECT_TRUE(out.empty());
    b.Store(ByteBuffer{});
    EXPECT_EQ(b.GetCompressedBufferState(), expected);
}

TEST_F(CabinetTest, StoredDataReloadsEqualWithAnEqualState) {
    const ByteBuffer data = cabtest::random_text(1000);
    CabCompressedBuffer b;
    b.Store(data);
    const ByteBuffer state = b.GetCompressedBufferState();
    EXPECT_EQ(std::memcmp(state.data(), "MSCF", 4), 0);
    EXPECT_EQ(b.GetOriginalDataSize(), 1000);
    auto reloaded = CabCompressedBuffer::CreateWithBufferState(state);
    EXPECT_EQ(reloaded->GetCompressedBufferState(), state);
    ByteBuffer out;
    reloaded->GetOriginalData(out);
    EXPECT_EQ(out, data);
    // The cabinet part alone makes a buffer of the same data with parameter -1.
    ByteBuffer cabinet;
    // Yields the cabinet without its footer, so the buffer made from it has to learn the original
    // size from the cabinet itself.
    b.GetCompressedData(cabinet);
    auto again = CabCompressedBuffer::CreateWithCompressedData(cabinet);
    again->GetOriginalData(out);
    EXPECT_EQ(out, data);
    EXPECT_EQ(again->GetCompressionParameter(), -1);
    auto copy = again->Clone();
    EXPECT_EQ(copy->GetCompressedBufferState(), again->GetCompressedBufferState());
}

TEST_F(CabinetTest, LongThenShortStoreKeepsOnlyTheShort) {
    const ByteBuffer longer = cabtest::random_text(100000), shorter = cabtest::random_text(300, 3);
    CabCompressedBuffer b;
    b.Store(longer);
    b.Store(shorter);
    // The expected state is put together from the static compressor and a handmade footer. Any
    // bytes left from the 100000-byte store would make the real state differ. The comparison
    // relies on equal input compressing to equal bytes.
    ByteBuffer expected;
    CabCompressedBuffer::CompressBuffer(shorter.data(), shorter.size(), expected, -1);
    const ByteBuffer f = footer(2, -1, 300, "COM5");
    expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ(b.GetCompressedBufferState(), expected);
}

TEST_F(CabinetTest, StatesWithoutAFooterAreRefused) {
    const ByteBuffer good = state_of(cabtest::random_text(50));
    ByteBuffer wrong = good;
    wrong.back() = 'X';
    // Two states are shorter than a 13-byte footer, one of them with "COM5" at its start instead
    // of its end. The third has full length but ends in "COMX".
    for (const ByteBuffer& s : {ByteBuffer(7, 'C'), ByteBuffer{'C', 'O', 'M', '5', 'C', 'O', 'M'}, wrong}) {
        EXPECT_EQ(cabtest::thrown_code([&] { CabCompressedBuffer::CreateWithBufferState(s); }), "033:000");
    }
    // "COMP" names no format, so it cannot be read.
    ByteBuffer comp(good.begin(), good.end() - 13);
    // This older form has neither format nor parameter. Skipping the first 4 of the 12 footer
    // bytes leaves the size and the signature, 8 bytes.
    const ByteBuffer f = footer(0, 0, 50, "COMP");
    comp.insert(comp.end(), f.begin() + 4, f.end());
    EXPECT_EQ(cabtest::thrown_code([&] { CabCompressedBuffer::CreateWithBufferState(comp); }), "032:000");
}

TEST_F(CabinetTest, ZlibStatesOfOlderWritersConvertUpTo32K) {
    const ByteBuffer data = cabtest::random_text(20000);
    const ByteBuffer state = com4_state(root_, data);
    auto b = CabCompressedBuffer::CreateWithBufferState(state);
    const ByteBuffer s = b->GetCompressedBufferState();
    // Loading has already converted the data: the footer now has format 2 and "COM5", while
    // parameter 6 and the size are carried over from the old state.
    EXPECT_EQ(ByteBuffer(s.end() - 13, s.end()), footer(2, 6, 20000, "COM5"));
    EXPECT_EQ(std::memcmp(s.data(), "MSCF", 4), 0);
    ByteBuffer out;
    b->GetOriginalData(out);
    EXPECT_EQ(out, data);

    // 40000 bytes exceed the 32768 that can be converted, although the zlib stream itself is
    // valid.
    const ByteBuffer big = com4_state(root_, cabtest::random_text(40000));
    EXPECT_EQ(cabtest::thrown_code([&] { CabCompressedBuffer::CreateWithBufferState(big); }), "032:000");
    // Damaged zlib data fails the conversion the same way.
    ByteBuffer damaged = state;
    // The two header bytes and the footer stay intact, so the state is still recognised as "COM4"
    // and the failure comes from the deflate data.
    for (size_t i = 2; i < 40; ++i) damaged[i] ^= 0x5A;
    EXPECT_EQ(cabtest::thrown_code([&] { CabCompressedBuffer::CreateWithBufferState(damaged); }), "032:000");
}

TEST_F(CabinetTest, SizesThatLieAreRefusedBeforeAnythingLargeIsAllocated) {
    const ByteBuffer data = cabtest::random_text(1000);
    ByteBuffer cabinet;
    CabCompressedBuffer::CompressBuffer(data.data(), data.size(), cabinet, -1);
    const auto with_footer = [](ByteBuffer c, int32_t size) {
        const ByteBuffer f = footer(2, -1, size, "COM5");
        c.insert(c.end(), f.begin(), f.end());
        return c;
    };
    ByteBuffer out;
    // A footer claiming more than the cabinet holds, and a cabinet cut short.
    for (const ByteBuffer& s : {with_footer(cabinet, 1001), with_footer(ByteBuffer(cabinet.begin(), cabinet.end() - 100), 1000)}) {
        // Loading accepts these states. The lie is found only when the data is asked for, and the
        // output must then be empty, not partly filled.
        auto b = CabCompressedBuffer::CreateWithBufferState(s);
        EXPECT_NE(cabtest::thrown_code([&] { b->GetOriginalData(out); }), "none");
        EXPECT_TRUE(out.empty());
    }
    // A cabinet and footer that both claim 2^31 - 1 bytes.
    cabtest::CraftedFile liar{"//Uncompressed-Data//", {'a', 'b'}, 0, 0x7FFFFFFF};
    // The entry and the footer agree on the false size, so comparing the two cannot expose it.
    // Only the 2 bytes really stored contradict them.
    const ByteBuffer claims = with_footer(cabtest::crafted_cabinet({liar}), 0x7FFFFFFF);
#ifdef CAB_UNDER_ASAN
    // Static, so that a repeated run of the test in one process does not install the hooks again.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    ASSERT_TRUE(hooked);
    largest = 0;
    watching = true;
    auto b = CabCompressedBuffer::CreateWithBufferState(claims);
    const std::string code = cabtest::thrown_code([&] { b->GetOriginalData(out); });
    watching = false;
    EXPECT_EQ(code, "033:000");
    // The limit is 16 MiB, far below the 2 GiB claimed, so reserving the output by the claimed
    // size would fail here.
    EXPECT_LT(largest.load(), size_t(16) << 20);
#endif
    // In a child whose address space may grow by 1 GiB at most, from what it holds now (a
    // sanitized child has reserved its shadow already; its allocator fails past the cap).
    const pid_t child = fork();
    // The child leaves through _exit on every path, so it never returns into the test runner. Code
    // 0 means the expected refusal, 1 no exception, 2 another exception, 3 no VmSize found, 4 no
    // limit set.
    if (child == 0) {
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long long vm_kib = 0;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
        if (vm_kib == 0) _exit(3);
        rlimit cap{};
        // VmSize is in KiB, hence the factor 1024. With 1 GiB of headroom, a 2 GiB allocation must
        // fail, and its exception would end in code 2.
        cap.rlim_cur = cap.rlim_max = rlim_t(vm_kib * 1024 + (1ull << 30));
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(4);
        try {
            auto b2 = CabCompressedBuffer::CreateWithBufferState(claims);
            ByteBuffer got;
            b2->GetOriginalData(got);
        } catch (const ExceptionMissingOrBadCompressedBufferFooter&) {
            _exit(0);
        } catch (...) {
            _exit(2);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit code has meaning only for a child that was not killed
    // by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
