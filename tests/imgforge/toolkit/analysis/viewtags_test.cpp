// The tag report on headers tagged through the segmentation-tag services: each of the five
// reports printed exactly ("map" and "maps" alike), the report without tags, and the
// refusals, two report flags among them, before anything is printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_tags.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class ViewTags : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        // One image part and two tag parts: a one-bit family at bit 3 of part 1, a
        // four-bit family at its bits 4 to 7.
        h_ = optest::raster(8, 3, 6, 2);
        h_.imageParts = 1;
        h_.extraParts = 2;
        ASSERT_EQ(QEngAddOmegaFamily(&h_.rest, "fam.1: yes", 1, 3), 1);
        ASSERT_EQ(QEngAddOmegaFamily(&h_.rest, "nib.4: low mid high", 1, 4), 1);
    }
    void TearDown() override {
        if (h_.rest != nullptr) QEHdrFree(h_.rest);
        QEngReleaseTagDefinitions();
        optest::EngineTest::TearDown();
    }
    // What a run prints; its init must give want_init, and message receives its message.
    std::string report(const optest::Args& args, int want_init = 1, std::string* message = nullptr,
                       QEngGenericHeader* h = nullptr) {
        testing::internal::CaptureStdout();
        const Outcome r = optest::run(optest::Op("viewtags", args), optest::Input{optest::hs(h ? *h : h_), Bytes(36)}, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.init, want_init) << r.message;
        if (message != nullptr) *message = r.message;
        return out;
    }
    QEngGenericHeader h_{};
};

TEST_F(ViewTags, FiveReports) {
    struct Report {
        const char* flag;
        std::string text;
    };
    // The four-bit family has 15 tags; the services name those the definition leaves
    // unnamed User0 to User11. Only the named ones are placed in the header.
    std::vector<std::string> names = {"fam:yes", "nib:low", "nib:mid", "nib:high"};
    for (int k = 0; k < 12; ++k) names.push_back("nib:User" + std::to_string(k));
    std::string tags, maps;
    for (const std::string& n : names) {
        tags += "\t\t" + n + "\n";
        maps += "\t\t" + n + "   0\n";
    }
    const Report reports[] = {
        {nullptr, "INPUT HEADER:\n\tOmegaTags - Family:Names:\n" + tags + "\n"},
        {"tags:", "INPUT HEADER:\n\tOmegaTags - Family:Names:\n" + tags + "\n"},
        {"parts:", "INPUT HEADER:\n\tOmega Channels used: 1 \n"},
        {"families:", "INPUT HEADER:\n\tOmegaTag Families: fam nib \n"},
        {"map:", "INPUT HEADER:\n\tMapping for OmegaTags - Family:Name  Map_Value\n" + maps + "\n"},
        {"maps:", "INPUT HEADER:\n\tMapping for OmegaTags - Family:Name  Map_Value\n" + maps + "\n"},
        {"channels:",
         "INPUT HEADER:\n\tChannel Usage for OmegaTags - Family:Name:Value  Chan:Start_bit:Stop_bit\n"
         "\t\tfam:yes:1  1:3:3\n\t\tnib:low:1  1:4:7\n\t\tnib:mid:2  1:4:7\n\t\tnib:high:3  1:4:7\n\n"},
    };
    for (const Report& r : reports) {
        SCOPED_TRACE(r.flag ? r.flag : "no flag");
        optest::Args a;
        if (r.flag != nullptr) a.flag(r.flag);
        EXPECT_EQ(report(a), r.text);
    }
}

TEST_F(ViewTags, HeaderWithoutTags) {
    QEngGenericHeader plain = optest::raster(8, 3, 6, 2);
    for (const char* flag : {"tags:", "channels:"}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(report(optest::Args().flag(flag), 1, nullptr, &plain), "INPUT HEADER:\n\tNo OmegaTag Information\n");
    }
}

TEST_F(ViewTags, Refusals) {
    std::string message;
    EXPECT_EQ(report(optest::Args().flag("tags:").flag("maps:"), -1, &message), "");
    EXPECT_EQ(message, "QE-02: QEngViewTags: Only one operation may be given");
    EXPECT_EQ(report(optest::Args().flag("map:").flag("channels:"), -1), "");

    QEngGenericHeader odd = optest::raster(8, 1, 6, 2);
    odd.dimCount = 3;
    odd.compression = 1;
    EXPECT_EQ(report({}, -1, &message, &odd), "");
    EXPECT_EQ(message,
              "QE-04: QEngViewTags: Image data must be 2 dimentional., QE-04: QEngViewTags: All images must be "
              "uncompressed data.");

    testing::internal::CaptureStdout();
    const Outcome two = optest::run(optest::Op("viewtags"),
                                    std::vector<optest::Input>{{optest::hs(h_), Bytes(36)}, {optest::hs(h_), Bytes(36)}}, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-04: QEngViewTags:  Only supports 1 input image.");
    const Outcome none = optest::run(optest::Op("viewtags"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: QEngViewTags:  Requires 1 input header.");
}

}  // namespace
