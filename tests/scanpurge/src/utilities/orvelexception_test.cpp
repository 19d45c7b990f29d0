// The exception family: each leaf's type code and base, user identifiers, the description
// texts of ours and of foreign exceptions, what() and its buffer; the debug-message
// category table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "debugcategories.h"
#include "orvelexception.h"
#include "scanpurge_test_text.h"

using scanpurge_test::u8;

namespace {

// Builds one leaf with fixed arguments and hands it back as a base pointer. All instantiations
// therefore share one signature and fit LeafRow::build, and the tests must reach the leaf through
// virtual calls or dynamic_cast. The line number 7 is what later shows up as ":0007" in the user
// identifier.
template <class Leaf>
std::unique_ptr<OrvelException> make() {
    return std::make_unique<Leaf>(CYString(u"msg"), CYString(u"C:\\src\\f.cpp"), 7, CYString(u"F::g"));
}

// One expected leaf. The code is compared with the object's own and also decides which
// intermediate base the test expects, so a wrong code here shifts the base checks too. The name is
// stored without the "class " prefix that GetExceptionType puts in front.
struct LeafRow {
    const char* code;
    const char* name;
    // A function pointer instead of a ready object, so no exception is constructed while the
    // static table is initialised. Each is built inside the loop, where a failure can be traced to
    // its row.
    std::unique_ptr<OrvelException> (*build)();
};

// Typed from the table of leaves, in its order.
const LeafRow leaf_rows[] = {
    {"001:000", "ExceptionRegistryRequest", make<ExceptionRegistryRequest>},
    {"002:000", "ExceptionIndexOutOfBounds", make<ExceptionIndexOutOfBounds>},
    {"003:000", "ExceptionNotEnoughBytesForDesiredDataType", make<ExceptionNotEnoughBytesForDesiredDataType>},
    {"004:000", "ExceptionNodeAccessOutOfBounds", make<ExceptionNodeAccessOutOfBounds>},
    {"005:000", "ExceptionTabCreationFailure", make<ExceptionTabCreationFailure>},
    {"006:000", "ExceptionOperatingSystemFailure", make<ExceptionOperatingSystemFailure>},
    {"007:000", "ExceptionSpoolerFailure", make<ExceptionSpoolerFailure>},
    {"008:000", "ExceptionPrintJobFailure", make<ExceptionPrintJobFailure>},
    {"009:000", "ExceptionProcessSpawnFailure", make<ExceptionProcessSpawnFailure>},
    {"010:000", "ExceptionProcessWaitFailure", make<ExceptionProcessWaitFailure>},
    {"011:000", "ExceptionProcessFailure", make<ExceptionProcessFailure>},
    {"012:000", "ExceptionPrintDriverFailure", make<ExceptionPrintDriverFailure>},
    {"013:000", "ExceptionPrinterFailure", make<ExceptionPrinterFailure>},
    {"014:000", "ExceptionUserFailure", make<ExceptionUserFailure>},
    {"015:000", "ExceptionApplicationFailure", make<ExceptionApplicationFailure>},
    {"016:000", "ExceptionUnknownKeyRequest", make<ExceptionUnknownKeyRequest>},
    {"017:000", "ExceptionDuplicateDictionaryIndexEntry", make<ExceptionDuplicateDictionaryIndexEntry>},
    {"018:000", "ExceptionDelayLoadDllLoadFailure", make<ExceptionDelayLoadDllLoadFailure>},
    {"019:000", "ExceptionFeatureNotFound", make<ExceptionFeatureNotFound>},
    {"020:000", "ExceptionFeatureIsOfADifferentType", make<ExceptionFeatureIsOfADifferentType>},
    {"021:000", "ExceptionWatermarkFailure", make<ExceptionWatermarkFailure>},
    {"022:000", "ExceptionIteratorOutOfBounds", make<ExceptionIteratorOutOfBounds>},
    {"023:000", "ExceptionInvalidHandle", make<ExceptionInvalidHandle>},
    {"024:000", "ExceptionCommunicationsFailure", make<ExceptionCommunicationsFailure>},
    {"024:001", "ExceptionAutoDiscovery", make<ExceptionAutoDiscovery>},
    {"024:002", "ExceptionBEACON", make<ExceptionBEACON>},
    {"024:003", "ExceptionDLP", make<ExceptionDLP>},
    {"024:004", "ExceptionHTTP", make<ExceptionHTTP>},
    {"024:005", "ExceptionIPP", make<ExceptionIPP>},
    {"024:006", "ExceptionNETBIOS", make<ExceptionNETBIOS>},
    {"024:007", "ExceptionSNMP", make<ExceptionSNMP>},
    {"024:008", "ExceptionSOCKET", make<ExceptionSOCKET>},
    {"024:009", "ExceptionUSB", make<ExceptionUSB>},
    {"024:010", "ExceptionWSD", make<ExceptionWSD>},
    {"025:000", "ExceptionAttributeValueTypeMismatch", make<ExceptionAttributeValueTypeMismatch>},
    {"026:000", "ExceptionUnhandledSyntax", make<ExceptionUnhandledSyntax>},
    {"027:000", "ExceptionInappropriateAttributeId", make<ExceptionInappropriateAttributeId>},
    {"028:000", "ExceptionDuplicateAttributeId", make<ExceptionDuplicateAttributeId>},
    {"029:000", "ExceptionInvalidAttributeOperationParamter", make<ExceptionInvalidAttributeOperationParamter>},
    {"030:000", "ExceptionInvalidArgumentNullPointer", make<ExceptionInvalidArgumentNullPointer>},
    {"031:000", "ExceptionMissingOrBadPersistentAttributesFormat", make<ExceptionMissingOrBadPersistentAttributesFormat>},
    {"032:000", "ExceptionIncompatibleCompressionFormat", make<ExceptionIncompatibleCompressionFormat>},
    {"033:000", "ExceptionMissingOrBadCompressedBufferFooter", make<ExceptionMissingOrBadCompressedBufferFooter>},
    {"034:000", "ExceptionCompression", make<ExceptionCompression>},
    {"035:000", "ExceptionFileOperationCompression", make<ExceptionFileOperationCompression>},
    {"036:000", "ExceptionCabinetLibraryConstructionFailure", make<ExceptionCabinetLibraryConstructionFailure>},
    {"037:000", "ExceptionMissingOrBadAttributeBytesFormat", make<ExceptionMissingOrBadAttributeBytesFormat>},
    {"038:000", "ExceptionCpsuiOptitemNotFound", make<ExceptionCpsuiOptitemNotFound>},
    {"039:000", "ExceptionCpsuiDrvUpdateUISettingFailed", make<ExceptionCpsuiDrvUpdateUISettingFailed>},
    {"040:000", "ExceptionMicrosoftFeatureNotFound", make<ExceptionMicrosoftFeatureNotFound>},
    {"041:000", "ExceptionMicrosoftDevmodeValueMappingFailed", make<ExceptionMicrosoftDevmodeValueMappingFailed>},
    {"042:000", "ExceptionMicrosoftPrivateDevmodeNotSafeForReverseEngineering", make<ExceptionMicrosoftPrivateDevmodeNotSafeForReverseEngineering>},
    {"043:000", "ExceptionMicrosoftPrivateDevmodeOffsetOutOfBounds", make<ExceptionMicrosoftPrivateDevmodeOffsetOutOfBounds>},
    {"044:000", "ExceptionIPrintCoreHelperReadFailure", make<ExceptionIPrintCoreHelperReadFailure>},
    {"045:000", "ExceptionIPrintCoreHelperWriteFailure", make<ExceptionIPrintCoreHelperWriteFailure>},
    {"046:000", "ExceptionIPrintCoreHelperEnumerationFailure", make<ExceptionIPrintCoreHelperEnumerationFailure>},
    {"047:000", "ExceptionInvalidPaperSizeData", make<ExceptionInvalidPaperSizeData>},
    {"048:000", "ExceptionAccessPriorToInitialization", make<ExceptionAccessPriorToInitialization>},
    {"049:000", "ExceptionMicrosoftBugInVistaPreRelease", make<ExceptionMicrosoftBugInVistaPreRelease>},
    {"050:000", "ExceptionFailedLockResource", make<ExceptionFailedLockResource>},
    {"051:000", "ExceptionUnsupportedFeatureRequest", make<ExceptionUnsupportedFeatureRequest>},
    {"052:000", "ExceptionDataCacheFailure", make<ExceptionDataCacheFailure>},
    {"053:000", "ExceptionOemDataNotFoundInDevmode", make<ExceptionOemDataNotFoundInDevmode>},
    {"054:000", "ExceptionDataEncrypterFailure", make<ExceptionDataEncrypterFailure>},
    {"055:000", "ExceptionAutoPtrNull", make<ExceptionAutoPtrNull>},
    {"056:000", "ExceptionClientJobDataFailure", make<ExceptionClientJobDataFailure>},
    {"057:000", "ExceptionInvalidFormName", make<ExceptionInvalidFormName>},
    {"058:000", "ExceptionNotAOrvCustomSize", make<ExceptionNotAOrvCustomSize>},
    {"059:000", "ExceptionCustomSizeByTheSameNameExists", make<ExceptionCustomSizeByTheSameNameExists>},
    {"060:000", "ExceptionFromGreaterThanToRange", make<ExceptionFromGreaterThanToRange>},
    {"061:000", "ExceptionInvalidPrinterHandle", make<ExceptionInvalidPrinterHandle>},
    {"062:000", "ExceptionPagesFormat", make<ExceptionPagesFormat>},
    {"063:000", "ExceptionPageNumberTooLarge", make<ExceptionPageNumberTooLarge>},
    {"064:000", "ExceptionPageNumberTooSmall", make<ExceptionPageNumberTooSmall>},
    {"065:001", "ExceptionCreateFileForReading", make<ExceptionCreateFileForReading>},
    {"065:002", "ExceptionCreateFileForWriting", make<ExceptionCreateFileForWriting>},
    {"065:003", "ExceptionReadFile", make<ExceptionReadFile>},
    {"065:004", "ExceptionWriteFile", make<ExceptionWriteFile>},
    {"066:000", "ExceptionGroupMembershipFailure", make<ExceptionGroupMembershipFailure>},
    {"067:000", "ExceptionMapInfModelNameToIniModelIdStringFailure", make<ExceptionMapInfModelNameToIniModelIdStringFailure>},
    {"068:000", "ExceptionPrinterModelIdQueriedBeforeInitialized", make<ExceptionPrinterModelIdQueriedBeforeInitialized>},
    {"069:000", "ExceptionRecursionDetectedInDevmodeHandler", make<ExceptionRecursionDetectedInDevmodeHandler>},
    {"070:000", "ExceptionMaximumSpecialPageItemsExceeded", make<ExceptionMaximumSpecialPageItemsExceeded>},
    {"072:000", "ExceptionOutOfMemory", make<ExceptionOutOfMemory>},
};

// Walks the leaf table through base pointers, then covers two classes that don't fit the table
// because their constructors take a fifth argument.
TEST(OrvelExceptionLeaves, TypeCodesNamesAndBases) {
    // Guards against a row being lost or added unnoticed. The numbers can't serve as a count: 024
    // and 065 have several minor codes, 065 starts at 001, and 071 has no row.
    EXPECT_EQ(std::size(leaf_rows), 84u);
    for (const LeafRow& row : leaf_rows) {
        // Puts the leaf's name into each failure message of this pass, since the expectations
        // below are the same for all rows.
        SCOPED_TRACE(row.name);
        const std::unique_ptr<OrvelException> e = row.build();
        EXPECT_EQ(u8(e->GetExceptionTypeByNumericCode()), row.code);
        // The type text carries the word "class", while the description checked in LocationBlock
        // prints the name after "Object of class ". Changing the prefix touches both.
        EXPECT_EQ(u8(e->GetExceptionType()), std::string("class ") + row.name);
        EXPECT_EQ(u8(e->GetExceptionIdentifierForUserDisplay()), std::string(row.code) + ":0007");
        const std::string code = row.code;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        // "024:004" passes; "024:000" is excluded here and added back in the next check, so the
        // whole 024 group must be castable to ExceptionCommunicationsFailure.
        const bool communications = code.rfind("024:", 0) == 0 && code != "024:000";
        // Comparing two booleans checks both directions: group 024 must have this base, and leaves
        // outside it must not.
        EXPECT_EQ(dynamic_cast<ExceptionCommunicationsFailure*>(e.get()) != nullptr, communications || code == "024:000");
        // ExceptionFile is an intermediate base with no row of its own. The four 065 leaves must
        // derive from it and no other row may.
        EXPECT_EQ(dynamic_cast<ExceptionFile*>(e.get()) != nullptr, code.rfind("065:", 0) == 0);
    }
    // The cast is needed because 0x80004005 lies above the largest positive 32-bit LONG;
    // GetHresult must return the same negative value. The identifier shares 072:000 with
    // ExceptionOutOfMemory, so that code alone doesn't tell the two apart.
    const OrvelComException com(u"", u"", 1, u"", LONG(0x80004005));
    EXPECT_EQ(u8(OrvelException::GetExceptionIdentifierForUserDisplay(com)), "072:000:0001");
    EXPECT_EQ(com.GetHresult(), LONG(0x80004005));
    // For this class the minor code comes from the constructor instead of the type. It is padded
    // to three digits: 0 gives "000", 12 gives "012", and 999 fills the width.
    for (int code : {0, 12, 999}) {
        const QpifParseException q(u"", u"", 3, u"", uint16_t(code));
        EXPECT_EQ(u8(q.GetExceptionTypeByNumericCode()), code == 0 ? "001:000" : code == 12 ? "001:012" : "001:999");
    }
}

// Identifiers and descriptions have to work for any std::exception, not just the Orvel family, so
// this test sends both kinds through the static functions.
TEST(OrvelExceptionIdentifiers, LinesAndForeignExceptions) {
    EXPECT_EQ(u8(ExceptionReadFile(u"", u"x.cpp", 7, u"m").GetExceptionIdentifierForUserDisplay()), "065:003:0007");
    // Four digits are a minimum width, not a limit: 12345 is printed whole and not cut to fit.
    EXPECT_EQ(u8(ExceptionReadFile(u"", u"x.cpp", 12345, u"m").GetExceptionIdentifierForUserDisplay()), "065:003:12345");
    const std::bad_alloc oom;
    // std::bad_alloc and ExceptionOutOfMemory both stand for lack of memory, yet only the second
    // counts as ours. The answer depends on the class, not on the kind of error.
    EXPECT_FALSE(OrvelException::IsOrvelException(oom));
    EXPECT_TRUE(OrvelException::IsOrvelException(ExceptionOutOfMemory(u"", u"", 0, u"")));
    // A foreign exception has neither type code nor line, so all parts are zero. The last part has
    // three digits here, not the four used for our own exceptions.
    EXPECT_EQ(u8(OrvelException::GetExceptionIdentifierForUserDisplay(oom)), "000:000:000");
    const std::string d = u8(OrvelException::GetExceptionDescription(oom));
    // The expected text is built from oom.what(), because the wording of that message belongs to
    // the standard library and may differ between implementations.
    EXPECT_EQ(d, std::string("Object of class std::bad_alloc\r\n\r\n\t") + oom.what() + "\r\n");

    // A foreign exception with an empty what(), to reach the fallback sentence that replaces a
    // missing message.
    struct Silent : std::exception {
        const char* what() const noexcept override { return ""; }
    };
    // Only the first ten characters, "Object of ", are compared, since how a class local to a
    // function is named depends on the compiler.
    EXPECT_EQ(u8(OrvelException::GetExceptionDescription(Silent())).substr(0, 10), "Object of ");
    const std::string silent = u8(OrvelException::GetExceptionDescription(Silent()));
    const std::string tail = "\r\n\r\n\tNo additional information available.\r\n";
    // Must be an ASSERT: with a shorter text the subtraction below would wrap around as an
    // unsigned value and substr would throw instead of giving a readable failure.
    ASSERT_GE(silent.size(), tail.size());
    EXPECT_EQ(silent.substr(silent.size() - tail.size()), tail);
}

// Pins the exact layout of the description, including tabs and line ends, then the parts that
// vary: an empty message, a file without a folder, and the extra line for COM errors.
TEST(OrvelExceptionDescription, LocationBlock) {
    const ExceptionReadFile with(u"boom", u"C:\\d\\f.cpp", 42, u"M::f");
    // The stored file name is split after its last backslash, so "C:\d\f.cpp" becomes path "C:\d\"
    // and file "f.cpp". The method is passed without parentheses and gets "()" added in the text.
    EXPECT_EQ(u8(OrvelException::GetExceptionDescription(with)),
              "Object of class ExceptionReadFile thrown from:\r\n\r\n"
              "Path:\tC:\\d\\\r\nFile:\tf.cpp\r\nMethod:\tM::f()\r\nLine:\t42\r\n"
              "\r\nDetails:\r\n\tboom\r\n");
    // An empty message drops the whole Details block, heading included. A bare file name, by
    // contrast, keeps the Path label and leaves its value empty.
    const ExceptionReadFile without(u"", u"f.cpp", 1, u"M::f");
    const std::string d = u8(OrvelException::GetExceptionDescription(without));
    EXPECT_EQ(d.find("Details:"), std::string::npos);
    EXPECT_NE(d.find("Path:\t\r\nFile:\tf.cpp\r\n"), std::string::npos);

    // hr is unsigned so that values from 0x80000000 up fit without narrowing; it becomes a LONG
    // only when the exception is made.
    struct ComRow { uint32_t hr; const char* text; };
    // The rows cover four kinds of wording: a generic failure, a numbered IDispatch error, a
    // system message that brings its own full stop (hence ".)."), and an unknown code, which
    // repeats its hex value.
    for (const ComRow& r : {ComRow{0x80004005u, "COM Error HRESULT = 0x80004005 (Unspecified error)."},
                            ComRow{0x80040201u, "COM Error HRESULT = 0x80040201 (IDispatch error #1)."},
                            ComRow{0x80070005u, "COM Error HRESULT = 0x80070005 (Access is denied.)."},
                            ComRow{0x80991234u, "COM Error HRESULT = 0x80991234 (Unknown error 0x80991234)."}}) {
        const OrvelComException com(u"", u"a.cpp", 2, u"C::m", LONG(r.hr));
        const std::string text = u8(OrvelException::GetExceptionDescription(com));
        // The COM line comes last and is followed by two bare line feeds, which the 2 accounts
        // for. Comparing from the end keeps the location block out of this check.
        EXPECT_EQ(text.substr(text.size() - std::strlen(r.text) - 2), std::string(r.text) + "\n\n");
        // The location block still ends in CR LF, but the COM part after it starts with a plain
        // line feed and a tab. Code that splits the text on CR LF alone would miss that break.
        EXPECT_NE(text.find("Line:\t2\r\n\n\t"), std::string::npos);
    }
}

// Tells whether a terminated string consists of complete UTF-8 sequences. It steps from lead byte
// to lead byte: C3 A9 gives a length of 2 and A9 has the 10xxxxxx form, so it passes. An empty
// string passes as well.
bool whole_utf8(const char* s) {
    for (size_t i = 0; s[i] != 0;) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The tests run from the highest range down because each only checks a lower bound. A byte
        // from 0x80 to 0xBF falls through to 0: it can continue a character but not start one.
        const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0) return false;
        // A sequence cut short meets the terminator here. Zero lacks the continuation pattern, so
        // the function returns before it could read past the end of the string.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// what() returns a pointer into a buffer held for that exception, so this test looks at addresses
// as well as text, then at messages too long for the buffer.
TEST(OrvelExceptionWhat, OneBufferCutAtACharacter) {
    const ExceptionWriteFile e(u"m\u00e9", u"C:\\x.cpp", 3, u"W::w");
    const char* first = e.what();
    const char* second = e.what();
    // On two const char pointers EXPECT_EQ compares addresses, so this requires the second call to
    // reuse the buffer and leave the first pointer valid. EXPECT_STREQ further down compares the
    // characters.
    EXPECT_EQ(first, second);
    EXPECT_EQ(u8(OrvelException::GetExceptionDescription(e)), first);
    const ExceptionWriteFile copy = e;  // a copy makes its own buffer
    EXPECT_NE(copy.what(), first);
    EXPECT_STREQ(copy.what(), first);

    // Two-byte characters past the 2048-byte buffer: cut at a character, terminated.
    for (int shift = 0; shift < 2; ++shift) {
        const std::u16string long_message = std::u16string(size_t(shift), u'a') + std::u16string(3000, u'\u00e9');
        const ExceptionWriteFile big(long_message.c_str(), u"f.cpp", 3, u"W::w");
        const char* w = big.what();
        const size_t n = std::strlen(w);
        // 2047 is the buffer less its terminator. One byte less is allowed for the pass in which
        // half a character had to be dropped; anything shorter would mean that too much was cut.
        EXPECT_LE(n, 2047u);
        EXPECT_GE(n, 2046u);
        EXPECT_TRUE(whole_utf8(w));
    }
}

// Under Shift JIS the cut falls between double-byte characters too.
TEST(OrvelExceptionWhat, CutUnderShiftJis) {
    // Selects the code page for the conversion and has to be set before what() is called, as the
    // text is converted into the buffer there.
    setenv("BRISKPLAT_ACP", "932", 1);
    for (int shift = 0; shift < 2; ++shift) {
        // U+8868 is 95 5C in Shift JIS, and its second byte is also the code of a backslash. The
        // last byte alone therefore can't show whether a character is whole, which is why the
        // check walks from the start.
        const std::u16string message = std::u16string(size_t(shift), u'a') + std::u16string(3000, u'\u8868');
        const ExceptionWriteFile big(message.c_str(), u"f.cpp", 3, u"W::w");
        const char* w = big.what();
        const size_t n = std::strlen(w);
        EXPECT_LE(n, 2047u);
        EXPECT_GE(n, 2046u);
        size_t at = 0;  // walk whole characters: the last one ends exactly at the terminator
        while (at < n) at += IsDBCSLeadByte(static_cast<uint8_t>(w[at])) ? 2 : 1;
        // A lead byte left alone at the end would make the walk step two bytes from n - 1 and stop
        // at n + 1.
        EXPECT_EQ(at, n);
    }
    // Restores the default for later tests in the process. The checks above are EXPECTs, which
    // carry on after a failure, so this line is still reached.
    unsetenv("BRISKPLAT_ACP");
}

// Checks what ORVEL_THROW adds by itself: the caller passes message, method and categories, while
// the file and line come from the place where the macro is used.
TEST(OrvelExceptionThrow, ConventionCarriesTheSite) {
    try {
        ORVEL_THROW(ExceptionSpoolerFailure, CYString(u"queue"), CYString(u"Spooler::GetCapabilities"),
                    DebugMessageCategories(u"errors"));
    } catch (const OrvelException& e) {
        // The catch is by reference to the base, so the object isn't sliced and still reports the
        // code of ExceptionSpoolerFailure.
        EXPECT_EQ(u8(e.GetExceptionTypeByNumericCode()), "007:000");
        EXPECT_EQ(u8(e.GetExceptionMesage()), "queue");
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "Spooler::GetCapabilities");
        // Only required to be non-zero, so that adding lines above doesn't break the test.
        EXPECT_GT(e.GetExceptionLocationLineNumber(), 0u);
        const std::string file = u8(e.GetExceptionLocationFileName());
        EXPECT_EQ(file.find('/'), std::string::npos);  // a backslash path
        EXPECT_NE(file.find("orvelexception_test.cpp"), std::string::npos);
        // Leaves on success, so the failure below is reached only if the macro didn't throw. An
        // exception of another type would escape the handler and be reported by the test
        // framework.
        return;
    }
    ADD_FAILURE() << "nothing thrown";
}

TEST(OrvelDebugMessageRecord, Fields) {
    const OrvelDebugMessage m(u"text", u"C:\\d\\f.cpp", 9, u"A::b");
    OrvelDebugMessage copy;
    EXPECT_EQ(copy.GetLineNumber(), 0u);
    copy = m;
    EXPECT_EQ(u8(copy.GetFileName()), "f.cpp");
    EXPECT_EQ(u8(copy.GetPathAndFileName()), "C:\\d\\f.cpp");
    EXPECT_EQ(copy.GetLineNumber(), 9u);
    EXPECT_EQ(u8(copy.GetMethodName()), "A::b");
    EXPECT_EQ(u8(copy.GetMessageText()), "text");
}

// Typed from the category table: name and bit, in table order after "all".
struct CategoryRow { const char* name; int bit; };
// The order isn't the order of the bits: wfunivdll has bit 50 but stands between 9 and 10. Bits 21
// to 23 and 56 to 63 have no name, which the test checks through the union of all rows.
const CategoryRow category_rows[] = {
    {"errors", 0}, {"msgbeep", 1}, {"tracemsg", 2}, {"psrdll", 3}, {"pclrdll", 4}, {"uicomdll", 5},
    {"guidll", 6}, {"coredll", 7}, {"utildll", 8}, {"wftudll", 9}, {"wfunivdll", 50}, {"wfiddll", 10},
    {"wfwudll", 11}, {"wmdll", 12}, {"commdll", 13}, {"datamodel", 24}, {"devmode", 25}, {"utils", 26},
    {"dictinfra", 27}, {"observer", 28}, {"xmlparse", 29}, {"criticalsec", 30}, {"constraint", 31},
    {"devintfc", 32}, {"qjobtracker", 33}, {"lanfax", 14}, {"apwdll", 15}, {"opbreg", 16},
    {"multiplexer", 17}, {"instmanager", 18}, {"ptpcdll", 19}, {"xpsfilterdlls", 20}, {"flow", 34},
    {"registry", 35}, {"attrbytes", 36}, {"errinfra", 37}, {"thread", 38}, {"entry", 39},
    {"xlators", 40}, {"specpage", 41}, {"attributes", 42}, {"attrdump", 43}, {"attradv", 44},
    {"transactions", 47}, {"transactors", 48}, {"compress", 45}, {"performance", 46},
    {"bctestbed", 49}, {"asynch_http", 51}, {"proc_threads", 52}, {"namedpaper", 53},
    {"featchangedbg", 54}, {"cbrs", 55},
};

// Looks up each category in both directions, then checks names and masks that must not resolve,
// and finally the set operations built on the masks.
TEST(DebugCategories, NamesMasksAndSets) {
    // The extra one is "all", which has no row because it stands for a full mask and not for a
    // single bit.
    EXPECT_EQ(std::size(category_rows) + 1, 54u);
    // "all" sets all 64 bits, unnamed ones included, and only that full mask translates back to
    // "all".
    EXPECT_EQ(DebugMessageCategoryHelper::GetCategoryFromString(u"all"), ~uint64_t{0});
    EXPECT_EQ(u8(DebugMessageCategoryHelper::GetCategoryString(~uint64_t{0})), "all");
    uint64_t seen = 0;
    for (const CategoryRow& r : category_rows) {
        SCOPED_TRACE(r.name);
        const CYString name(r.name);
        // The 1 is widened before the shift, because bits such as 50 lie outside a 32-bit int.
        EXPECT_EQ(DebugMessageCategoryHelper::GetCategoryFromString(name), uint64_t{1} << r.bit);
        EXPECT_EQ(u8(DebugMessageCategoryHelper::GetCategoryString(uint64_t{1} << r.bit)), r.name);
        seen |= uint64_t{1} << r.bit;
    }
    // The named bits must be exactly 0 to 55 without 21 to 23. That is 53 bits for 53 rows, so the
    // check also rules out two names sharing a bit.
    EXPECT_EQ(seen, ~uint64_t{0} & ~(uint64_t{7} << 21) & ~(uint64_t{0xFF} << 56));
    // Names are matched with their case, and an unknown one gives an empty mask instead of an
    // error.
    EXPECT_EQ(DebugMessageCategoryHelper::GetCategoryFromString(u"Errors"), 0u);
    // Only a mask with a single named bit has a text. 3 combines errors and msgbeep and gives an
    // empty string, as does bit 21 in the gap.
    EXPECT_EQ(u8(DebugMessageCategoryHelper::GetCategoryString(3)), "");
    EXPECT_EQ(u8(DebugMessageCategoryHelper::GetCategoryString(uint64_t{1} << 21)), "");

    const DebugMessageCategories errors(CYString(u"errors")), beep(CYString(u"msgbeep"));
    const DebugMessageCategories both(uint64_t{3});
    // Both holds bits 0 and 1, so masking it with errors leaves errors itself: this is how to test
    // that one set contains another. Intersects asks only for one common bit.
    EXPECT_TRUE((both & errors) == errors);
    EXPECT_FALSE(errors.Intersects(beep));
    EXPECT_TRUE(both.Intersects(beep));
    // The complement covers the full 64 bits, unnamed ones too, and isn't limited to the
    // categories in the table.
    EXPECT_EQ((~errors).GetMask(), ~uint64_t{1});
    EXPECT_EQ(DebugMessageCategories(CYString(u"wfunivdll")).GetMask(), uint64_t{1} << 50);
    EXPECT_EQ(DebugMessageCategories(CYString(u"nosuch")).GetMask(), 0u);
}

}  // namespace
