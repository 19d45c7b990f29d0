// Cabinet contexts: the library binding, the refusals of the decompression steps and a
// compression whose cabinet cannot be written.
#include "cabcontext.h"
#include "cabtest.h"
#include "compressedbuffer.h"

using cabtest::CabinetTest;

namespace {

// Checks how compression and decompression contexts refuse to work, and what they leave behind.
// Each test lays memory files over buffers, hands them to a context or to the buffer class above
// it, and runs the failing step through this helper, which returns the exception's code and the
// function that raised it, or "none". Naming the function tells a refusal during validation from
// one during the copy. Exceptions of other types pass through and fail the test.
std::string method_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const OrvelException& e) {
        return scanpurge_test::u8(e.GetExceptionTypeByNumericCode()) + " " +
               scanpurge_test::u8(e.GetExceptionLocationFunctionName());
    }
    return "none";
}

// Counts each notification before passing it on to the real handler, so a count of 0 proves that
// the library never began to report on a cabinet's contents.
struct CountingDecompression : CabDecompressionContext {
    using CabDecompressionContext::CabDecompressionContext;
    INT_PTR DoFdiNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) override {
        ++notices;
        return CabDecompressionContext::DoFdiNotify(type, n);
    }
    int notices = 0;
};


}  // namespace

TEST_F(CabinetTest, WithoutTheLibraryEveryContextFailsToConstruct) {
    // Has to come before the contexts, because they bind the library while being constructed.
    settings("absent cabinet.dll\n");
    ByteBuffer a, b;
    CabBufferAsFile in(CYString(u"in"), a, nullptr, false), out(CYString(u"out"), b, nullptr, false);
    EXPECT_EQ(method_of([&] { CabCompressionContext c(in, out); }),
              "036:000 MicrosoftCabinetLibrary::MicrosoftCabinetLibrary");
    EXPECT_EQ(method_of([&] { CabDecompressionContext c(in, out); }),
              "036:000 MicrosoftCabinetLibrary::MicrosoftCabinetLibrary");
    // A library of that name elsewhere is never searched for.
    unsetenv("BRISKPLAT_MACHINE");
    EXPECT_EQ(method_of([&] { CabDecompressionContext c(in, out); }),
              "036:000 MicrosoftCabinetLibrary::MicrosoftCabinetLibrary");
    // The destructor of an object whose constructor threw does not run, so anything registered on
    // the way must have been undone without it.
    EXPECT_EQ(CabFileObjectManager::GetNumberOfRegisteredFiles(), 0u);
}

TEST_F(CabinetTest, ACabinetContinuedInAnotherStopsAtThePartialFile) {
    cabtest::CraftedFile continued{"//Uncompressed-Data//", {'t', 'a', 'i', 'l'}, 0xFFFD};
    const ByteBuffer cabinet = cabtest::crafted_cabinet({continued}, 1);
    ByteBuffer out;
    // The function named is the copying step and not ValidateCabinet, so this cabinet passes as
    // well formed and is stopped only when its member is reached.
    EXPECT_EQ(method_of([&] { CabCompressedBuffer::UncompressBuffer(cabinet, out); }),
              "034:000 CabDecompressionContext::DecompressCabinetFile");
    EXPECT_TRUE(out.empty());
}

TEST_F(CabinetTest, BytesThatAreNoCabinetFailBeforeTheCopy) {
    for (const ByteBuffer& bytes : {ByteBuffer{}, ByteBuffer(36, 'M'), cabtest::random_text(500)}) {
        // The memory file needs a buffer it may write to, and the loop's elements are const, hence
        // the copy.
        ByteBuffer input = bytes, output;
        CabBufferAsFile in(CYString(u"//Compressed-Data//"), input, nullptr, false);
        CabBufferAsFile out(CYString(u"//Uncompressed-Data//"), output, nullptr, false);
        CountingDecompression context(in, out);
        EXPECT_EQ(method_of([&] { context.DecompressSourceFile(); }),
                  "034:000 CabDecompressionContext::ValidateCabinet");
        EXPECT_EQ(context.notices, 0);
        EXPECT_FALSE(in.IsOpen());
    }
}

TEST_F(CabinetTest, AFailedFlushLeavesTheContextForTheDestructor) {
    ByteBuffer data = cabtest::random_text(5000);
    CabBufferAsFile in("//Uncompressed-Data//", data.data(), data.size(), data.size(), nullptr, false);
    unsigned char small[10] = {};
    // The block has room for 10 bytes and holds none yet. A cabinet's fixed header alone takes 36,
    // so the flush cannot succeed.
    CabBufferAsFile out("//Compressed-Data//", small, sizeof small, 0, nullptr, false);
    {
        // A user of the registry beside the context, so that only the context's own
        // closing can let its scratch file go.
        CabFileObjectManager beside;
        {
            CabCompressionContext context(in, out);
            EXPECT_EQ(method_of([&] { context.CompressSourceFile(); }), "034:000 CabCompressionContext::FlushCabinet");
            EXPECT_EQ(scanpurge_test::u8(context.CreateDisplayStringFromCurrentCabinetErrors()),
                      "6: FCIERR_CAB_FILE (Could not create cabinet file) (err type=0)");
            // The failed flush takes nothing out of the registry; the three files stay until the
            // context is destroyed at the end of this scope.
            EXPECT_EQ(CabFileObjectManager::GetNumberOfRegisteredFiles(), 3u);  // input, output, scratch
        }
        EXPECT_EQ(CabFileObjectManager::GetNumberOfRegisteredFiles(), 0u);
        // The one manager left is the test's own, so the context has given up its share as well as
        // its files.
        EXPECT_EQ(CabFileObjectManager::GetNumberOfInstancesOfTheManager(), 1u);
    }
    EXPECT_EQ(CabFileObjectManager::GetNumberOfInstancesOfTheManager(), 0u);
    EXPECT_EQ(small[0], 0);
}

TEST_F(CabinetTest, ErrorTextsOfTheContexts) {
    ByteBuffer a, b;
    CabBufferAsFile in(CYString(u"in"), a, nullptr, false), out(CYString(u"out"), b, nullptr, false);
    CabCompressionContext c(in, out);
    CabDecompressionContext d(in, out);
    EXPECT_EQ(scanpurge_test::u8(c.CreateDisplayStringFromCurrentCabinetErrors()), "None");
    // A number without a known name gets a general text and does not throw.
    EXPECT_EQ(scanpurge_test::u8(c.CreateDisplayStringFromOperationError(9)), "Unknown FCIERR_XXX value");
    EXPECT_EQ(scanpurge_test::u8(d.CreateDisplayStringFromOperationError(10)),
              "FDIERROR_WRONG_CABINET (Cabinet returned on fdintNEXT_CABINET is incorrect)");
    EXPECT_EQ(scanpurge_test::u8(d.CreateDisplayStringFromOperationError(12)), "Unknown FDIERROR_XXX value");
}
