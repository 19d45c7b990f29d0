// DriverVersion: halves, display texts, the 8-byte wire form read from a cursor, and the
// activation context of a module's manifest (the fixture library numtxt has manifest 2).
#include <gtest/gtest.h>

#include "bpcom.h"
#include "driverversion.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"

using scanpurge_test::u8;

namespace {

// Checks that a driver version keeps its four 16-bit words through two 32-bit halves, two display
// texts and eight bytes, and that an activation context is made once per handle variable. The wire
// test walks a cursor and a remaining count together, which move only on success. The context test
// compares the count of live contexts with its starting value, so each context made must be
// released.
TEST(DriverVersion, PartsHalvesAndTexts) {
    const DriverVersion v(LONG(1 * 65536 + 2), LONG(3 * 65536 + 4));
    unsigned short p[4];
    v.GetWordComponents(p[0], p[1], p[2], p[3]);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 2);
    EXPECT_EQ(p[2], 3);
    EXPECT_EQ(p[3], 4);
    LONG high = 0, low = 0;
    v.GetLongComponents(high, low);
    EXPECT_EQ(high, 65538);
    EXPECT_EQ(low, 196612);
    const DriverVersion top(0xFFFF, 0x8000, 0, 1);  // halves with the sign bit set
    top.GetLongComponents(high, low);
    EXPECT_TRUE(DriverVersion(high, low) == top);

    // The first word splits at 1000 and the next two at 100: 5043 gives 5.43 and 600 gives 6.0.
    // The last word shows its hundreds alone, so 1234 below gives 12.
    EXPECT_EQ(u8(gkoCurrentBuildDriverVersion.GetVersionDisplayString()), "5.43.6.0.0.0.0");
    EXPECT_EQ(u8(DriverVersion(0, 0, 0, 1234).GetVersionDisplayString()), "0.0.0.0.0.0.12");
    EXPECT_EQ(u8(DriverVersion(5043, 1234, 5678, 0).GetDumpDisplayString()),
              "5.43.12.34.56.78.0 [5043, 1234, 5678, 0 (0x13b3, 0x4d2, 0x162e, 0x0)]");
    DriverVersion copy;
    copy = gkoCurrentBuildDriverVersion;
    EXPECT_TRUE(copy == gkoCurrentBuildDriverVersion);
    EXPECT_FALSE(copy == DriverVersion());
}

TEST(DriverVersion, WireForm) {
    ByteBuffer wire = gkoCurrentBuildDriverVersion.GetVersionAsByteBuffer();
    // Each word is stored low byte first: 5043 is 0x13B3 and becomes B3 13, 600 is 0x258 and
    // becomes 58 02.
    EXPECT_EQ(wire, (ByteBuffer{0xB3, 0x13, 0x58, 0x02, 0, 0, 0, 0}));
    wire.push_back(0xEE);
    unsigned char* cursor = wire.data();
    // The buffer really holds nine bytes, so the refusal must come from this count.
    unsigned int remaining = 7;
    EXPECT_THROW(DriverVersion::WalkBufferToGetDriverVersion(cursor, remaining), ExceptionNotEnoughBytesForDesiredDataType);
    EXPECT_EQ(cursor, wire.data());
    EXPECT_EQ(remaining, 7u);
    remaining = 8;
    EXPECT_TRUE(DriverVersion::WalkBufferToGetDriverVersion(cursor, remaining) == gkoCurrentBuildDriverVersion);
    EXPECT_EQ(cursor, wire.data() + 8);
    EXPECT_EQ(remaining, 0u);
}

TEST(DriverVersion, ActivationContext) {
    const HMODULE with_manifest = LoadLibraryW(CYString(NUMTXT_PATH));
    ASSERT_NE(with_manifest, nullptr);
    const long before = BpActCtxLiveCount();
    // The invalid handle marks a context not yet made. The first call fills the variable and the
    // second returns what it holds.
    HANDLE context = INVALID_HANDLE_VALUE;
    const HANDLE first = GetMyActivationContext(with_manifest, &context);
    EXPECT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetMyActivationContext(with_manifest, &context), first);  // made once
    EXPECT_EQ(BpActCtxLiveCount(), before + 1);
    ReleaseActCtx(context);

    // The program has no manifest resource: the context stays invalid.
    HANDLE none = INVALID_HANDLE_VALUE;
    EXPECT_EQ(CreateMyActivationContext(nullptr, &none), 0);
    EXPECT_EQ(GetMyActivationContext(nullptr, &none), INVALID_HANDLE_VALUE);
    // The library's manifest has number 2, so asking for 3 finds nothing and must leave no live
    // context behind.
    EXPECT_EQ(CreateActivationContextFromResource(with_manifest, MAKEINTRESOURCEW(3)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(BpActCtxLiveCount(), before);
    FreeLibrary(with_manifest);
}

}  // namespace
