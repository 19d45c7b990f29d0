// The source in this process: capability answers that depend on what the device's default
// template holds, which the device plug-in fixes, so the cached template is changed here
// before the source opens.
#include <gtest/gtest.h>

#include <cstring>

#include "machine.h"
#include "twainsource.h"

using namespace clienttest;
using namespace twainsrc;

namespace {

const DeviceSpec kOne = {"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner R"};

TW_IDENTITY application() {
    TW_IDENTITY id{};
    id.Id = 1;
    std::strcpy(id.ProductName, "capstest");
    return id;
}

// Ties Detach to the scope, so it also runs when an ASSERT leaves the test early. Declared after
// the Machine, it is undone first, while the machine still exists.
struct Attached {
    Attached() { Attach(); }
    ~Attached() { Detach(); }
};

}  // namespace

TEST(TwainCapsInProcess, DefaultTemplateAt72Or150) {
    // Each tuple holds the template's code, the resolution it stands for and that value's place in
    // the list 72, 100, 150 and so on: 72 is at 0, 150 at 2.
    for (const auto& [code, dpi, index] : {std::tuple{6, 72, 0u}, std::tuple{5, 150, 2u}}) {
        SCOPED_TRACE(dpi);
        Machine m("twain-caps-dpi", {kOne});
        Attached source;
        CSTIScanner* s = CSTIScanner::Instance(true);
        ASSERT_EQ(s->InitializeSTI(), S_OK);
        ASSERT_EQ(s->SelectDevice(), S_OK);
        ASSERT_EQ(s->GetDefaultTemplate(), S_OK);
        // The template must be fetched before its cached copy can be changed, and changed before
        // MSG_OPENDS, which takes the resolutions from it.
        ASSERT_EQ(sticlient::SetPropertyValueById(s->default_ticket(), sticlient::RecordKind::TicketInfo, 6147, code), S_OK);
        TW_IDENTITY app = application(), ds{};
        ASSERT_EQ(Dispatch(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_SUCCESS);
        EXPECT_EQ(Source()->caps().x_resolution, dpi);
        EXPECT_EQ(Source()->caps().y_resolution, dpi);
        TW_CAPABILITY cap{ICAP_XRESOLUTION, 0, nullptr};
        ASSERT_EQ(Dispatch(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap), TWRC_SUCCESS);
        void* block = cap.hContainer;
        ASSERT_NE(block, nullptr);
        TW_UINT32 current = 0;
        // CurrentIndex follows the 2-byte type and the 4-byte count; offset 6 isn't a multiple of
        // 4, hence memcpy.
        std::memcpy(&current, static_cast<uint8_t*>(block) + 6, 4);
        EXPECT_EQ(current, index);
        GlobalFree(block);
        ASSERT_EQ(Dispatch(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds), TWRC_SUCCESS);
    }
}
