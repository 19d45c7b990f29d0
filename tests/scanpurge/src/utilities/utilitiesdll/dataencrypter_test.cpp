// DataEncrypter over the platform's per-user protection on a fake machine: round trips,
// the 054 failure for another entropy, user or machine, and the static operations with no
// object alive. DataObscurer over every unit and byte at a thousand positions.
#include <gtest/gtest.h>

#include <string>

#include "dataencrypter.h"
#include "orvelexception.h"
#include "scanpurge_test_text.h"

using scanpurge_test::u8;

namespace {

// Checks that sealed bytes open again only with the same entropy, user and machine, and that the
// character masking undoes itself. The fixture gives each test a fake machine with blank settings,
// and failure_of turns one decryption into a short string, so success and failure are compared the
// same way. The foreign-bytes test keeps one sealed value and changes the surroundings under it,
// putting each back before it goes on. The masking tests need no machine and stand outside the
// fixture.
class DataEncrypterTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("dataencrypter");
        settings("");
    }
    // Keeps only the first two groups of the identifier, as in 054:000, because the last group
    // carries the source line and would change with edits. The result is none when the bytes
    // decrypt; an exception of another type is not caught and fails the test.
    std::string failure_of(const ByteBuffer& bytes) {
        try {
            DataEncrypter::DecryptBytes(bytes);
        } catch (const ExceptionDataEncrypterFailure& e) {
            EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "DataEncrypter::DecryptBytes");
            EXPECT_EQ(u8(e.GetExceptionLocationFileName()), "src\\utilities\\utilitiesdll\\dataencrypter");
            return u8(e.GetExceptionIdentifierForUserDisplay()).substr(0, 7);
        }
        return "none";
    }
};

TEST_F(DataEncrypterTest, StringsRoundTripWithoutALiveObject) {
    {
        DataEncrypter constructed;  // gone before any static operation runs
    }
    for (const CYString& s : {CYString(u""), CYString(u"Passwört ✓ 日本 \U0001F600"), CYString(u"a")}) {
        SCOPED_TRACE(u8(s));
        const ByteBuffer sealed = DataEncrypter::EncryptString(s);
        // Each UTF-16 unit takes two bytes, so the one-letter string needs at least 2 + 29 = 31
        // bytes, and even the empty string seals to 29 or more.
        EXPECT_GE(sealed.size(), size_t(s.GetLength()) * 2 + 29) << "version, nonce and tag around the text";
        EXPECT_EQ(u8(DataEncrypter::DecryptString(sealed)), u8(s));
    }
    const ByteBuffer bytes{0, 1, 2, 0xFF};
    EXPECT_EQ(DataEncrypter::DecryptBytes(DataEncrypter::EncryptBytes(bytes)), bytes);
    EXPECT_NE(DataEncrypter::EncryptBytes(bytes), DataEncrypter::EncryptBytes(bytes)) << "a fresh nonce each time";
}

TEST_F(DataEncrypterTest, ForeignBytesFailWith054) {
    const ByteBuffer plain{'s', 'e', 'c'};
    // Protected by the platform with another entropy.
    unsigned char other[] = {'x'};
    const DATA_BLOB in{DWORD(plain.size()), const_cast<unsigned char*>(plain.data())};
    const DATA_BLOB entropy{1, other};
    DATA_BLOB out{0, nullptr};
    ASSERT_TRUE(CryptProtectData(&in, u"", &entropy, nullptr, nullptr, 0, &out));
    // The platform allocated the output, so it is copied before LocalFree releases it.
    const ByteBuffer foreign(out.pbData, out.cbData);
    LocalFree(out.pbData);
    EXPECT_EQ(failure_of(foreign), "054:000");

    const ByteBuffer ours = DataEncrypter::EncryptBytes(plain);
    ByteBuffer altered = ours;
    // One flipped bit in the middle leaves the length as it was, so only a check of the content
    // can notice it.
    altered[altered.size() / 2] ^= 1;
    EXPECT_EQ(failure_of(altered), "054:000");
    EXPECT_EQ(failure_of(ByteBuffer()), "054:000");
    EXPECT_EQ(failure_of(ByteBuffer(ours.begin(), ours.begin() + 10)), "054:000");

    settings("profile Users\\Other\n");  // another user of this machine
    EXPECT_EQ(failure_of(ours), "054:000");
    settings("");
    // The same bytes decrypt once the first user is back, which shows that the failure above came
    // from the user and not from the bytes.
    EXPECT_EQ(DataEncrypter::DecryptBytes(ours), plain);

    // MakeMachine points root_ at the new machine's directory. The first path is kept so that the
    // second directory can be removed here and root_ put back.
    const auto first_root = root_;
    MakeMachine("dataencrypter-other");  // another machine, the same user's profile name
    settings("");
    EXPECT_EQ(failure_of(ours), "054:000");
    std::filesystem::remove_all(root_);
    root_ = first_root;
}

// Four rules hold for each value: masking twice restores it, nothing but zero becomes zero,
// nothing but a quote becomes a quote, and those two stay as they are. A new zero would end a
// string early. FAIL leaves at the first bad value.
TEST(DataObscurer, EveryUnitAndByteIsItsOwnInverse) {
    for (int position = 0; position < 1024; ++position) {
        for (unsigned c = 0; c < 0x10000u; ++c) {
            const auto u = static_cast<unsigned short>(c);
            const unsigned short once = DataObscurer::ObscureUnobscureWchar(u, position);
            if (DataObscurer::ObscureUnobscureWchar(once, position) != u || (c != 0 && once == 0) ||
                (c != '"' && once == '"') || ((c == 0 || c == '"') && once != u))
                FAIL() << "unit " << c << " at " << position << " gave " << once;
        }
        for (unsigned c = 0; c < 0x100u; ++c) {
            const char b = static_cast<char>(c);
            const char once = DataObscurer::ObscureUnobscureChar(b, position);
            if (DataObscurer::ObscureUnobscureChar(once, position) != b || (c != 0 && once == 0) ||
                (c != '"' && once == '"') || ((c == 0 || c == '"') && once != b))
                FAIL() << "byte " << c << " at " << position << " gave " << int(static_cast<unsigned char>(once));
        }
    }
}

TEST(DataObscurer, StringsKeepLengthAndQuotes) {
    const CYString text(u"say \"hello\" \u00e9\u65e5 \"\"");
    const CYString once = DataObscurer::ObscureUnobscureCYString(text);
    ASSERT_EQ(once.GetLength(), text.GetLength());
    int changed = 0;
    for (int i = 0; i < text.GetLength(); ++i) {
        EXPECT_EQ(once[i] == u'"', text[i] == u'"') << "at " << i;
        EXPECT_NE(once[i], 0) << "at " << i;
        changed += once[i] != text[i];
    }
    // The text has 17 units, 4 of them quotes that must stay, so at least 9 of the other 13 have
    // to change. A single character may keep its value.
    EXPECT_GT(changed, text.GetLength() / 2) << "the text is not readable at a glance";
    EXPECT_EQ(u8(DataObscurer::ObscureUnobscureCYString(once)), u8(text));
    EXPECT_EQ(DataObscurer::ObscureUnobscureCYString(CYString()).GetLength(), 0);
}

}  // namespace
