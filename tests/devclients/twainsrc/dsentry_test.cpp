// libtwainsrc.so driven by twainapp, the manager and application in one, over the
// installed devlink through the still-image service and driver: every answer line is
// typed from the source's tables (identity, states, condition codes, capabilities).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "devsim.h"
#include "machine.h"

using namespace clienttest;

namespace {

const DeviceSpec kOne = {"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner R"};
const DeviceSpec kTwo = {"0003", "Orvel Copperline/Pro TWAIN Scanner", "Scanner S"};
// This driver name is not of the source's family: a machine with this device alone answers an open
// as if it had none.
const DeviceSpec kForeign = {"0002", "Acme Flatbed", "Other"};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The machine's user for the programs it starts (twainapp takes it at its start).
void name_machine_user(const Machine& m) {
    std::ofstream(m.machine_file, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser " << kAlice
                                                 << "\n";
}

// Runs twainapp over the script; its output lines, with the exit status as the last.
std::vector<std::string> twainapp(const Machine& m, const std::string& script, const std::string& env = "",
                                  const std::string& product = "twainapp") {
    // env goes in front of the command, so its assignments hold for this one run, and the caller
    // quotes values that need it. Standard error is folded into the output, so an unexpected
    // message becomes a line of its own and upsets the comparison. The script file is overwritten
    // by the next run on the same machine.
    const fs::path file = m.dir / "script";
    std::ofstream(file) << script;
    std::string out;
    const int status = testsupport::run(env + " " + q(TWAINAPP_PATH) + " --source " + q(TWAINSRC_PATH) + " --product '" +
                                            product + "' --script " + q(file) + " 2>&1",
                                        &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    lines.push_back("exit " + std::to_string(status));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    EXPECT_EQ(joined(got), joined(want));
}

}  // namespace

// Walks one application through the states: 3 before the open, 4 after it, 5 while enabled, and
// back. A refused call must leave the state as it was, so after the close refused in state 5 the
// disable and the close that follow still succeed.
TEST(TwainEntry, IdentityStatesAndStatus) {
    // The event lines show who takes a key: f5 is answered TWRC_NOTDSEVENT while no dialog exists
    // and TWRC_DSEVENT once enable ui has opened it. Key 65 is left to the application, yet the
    // same letter with control is taken.
    Machine m("twain-states", {kOne});
    name_machine_user(m);
    const std::string id =
        " id=2 version=1.0 language=13 country=1 info=\"version 2.14.6.01\" protocol=1.9 groups=3 "
        "manufacturer=\"Orvel Corporation\" family=\"Orvel Copperline\" product=\"Orvel Copperline\"";
    // A status reports the condition code left by the call before it and clears it: the refused
    // close leaves 11, the first status answers 11 and the second 0. A new line between a failure
    // and its status could therefore change the expected code. Script lines and expected answers
    // pair up one to one, followed by the exit line, so both lists must be edited together.
    expect_lines(twainapp(m,
                          "identity\n"
                          "status\n"
                          "close\n"            // state 3: SEQERROR
                          "status\n"
                          "status\n"           // the second DAT_STATUS answers 0
                          "enable ui\n"        // no scanner object yet: 2
                          "status\n"
                          "event-nodata\n"     // state 3
                          "status\n"
                          "raw 4 1 1\n"        // another DG
                          "status\n"
                          "raw DG_CONTROL DAT_PARENT MSG_GET\n"
                          "status\n"
                          "event f5\n"         // no dialog: answered at once
                          "open\n"
                          "open\n"             // state 4: MAXCONNECTIONS
                          "status\n"
                          "xfergroup get\n"
                          "xfergroup set 2\n"  // state 4: SEQERROR
                          "status\n"
                          "disable\n"
                          "status\n"
                          "enable ui\n"
                          "event f5\n"         // an accelerator the dialog takes
                          "event 65\n"         // a key not in the table
                          "event ctrl-a\n"
                          "event-nodata\n"     // state 5, no data: 2
                          "status\n"
                          "enable ui\n"        // state 5: SEQERROR
                          "status\n"
                          "close\n"            // state 5: SEQERROR
                          "status\n"
                          "disable\n"
                          "close\n"
                          "open\n"             // a second open after a close is served
                          "close\n"),
                 {"identity -> rc=0 TWRC_SUCCESS" + id,
                  "status -> rc=0 TWRC_SUCCESS cc=0",
                  "close -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=11",
                  "status -> rc=0 TWRC_SUCCESS cc=0",
                  "enable ui -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=2",
                  "event-nodata -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=11",
                  "raw 4 1 1 -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=9",
                  "raw DG_CONTROL DAT_PARENT MSG_GET -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=9",
                  "event f5 -> rc=5 TWRC_NOTDSEVENT message=0",
                  "open -> rc=0 TWRC_SUCCESS" + id,
                  "open -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=4",
                  "xfergroup get -> rc=0 TWRC_SUCCESS group=2",
                  "xfergroup set 2 -> rc=1 TWRC_FAILURE group=2",
                  "status -> rc=0 TWRC_SUCCESS cc=11",
                  "disable -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=11",
                  "enable ui -> rc=0 TWRC_SUCCESS",
                  "event f5 -> rc=4 TWRC_DSEVENT message=0",
                  "event 65 -> rc=5 TWRC_NOTDSEVENT message=0",
                  "event ctrl-a -> rc=4 TWRC_DSEVENT message=0",
                  "event-nodata -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=2",
                  "enable ui -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=11",
                  "close -> rc=1 TWRC_FAILURE",
                  "status -> rc=0 TWRC_SUCCESS cc=11",
                  "disable -> rc=0 TWRC_SUCCESS",
                  "close -> rc=0 TWRC_SUCCESS",
                  "open -> rc=0 TWRC_SUCCESS" + id,
                  "close -> rc=0 TWRC_SUCCESS",
                  "exit 0"});
}

// MSG_OPENDS by the number of family devices and the device choice; a failed open holds
// no application, so the next open is tried afresh.
TEST(TwainEntry, OpenByDevices) {
    // One machine's devices, the environment that answers the device question, and the answers to
    // one fixed script of five commands. Opening twice tells a held source from a failed open:
    // after a success the second open is refused with 4 and close works, after a failure the
    // second open fails like the first and close is refused.
    struct Case {
        const char* what;
        std::vector<DeviceSpec> devices;
        std::string env;
        std::vector<std::string> answers;  // open, status, open, status, close
    };
    const std::string ok = "open -> rc=0 TWRC_SUCCESS";
    // With one family device the choice is set to cancel and the open still succeeds, so no choice
    // is asked for; the foreign device listed first is passed over. A cancelled choice also leaves
    // 4, the code of a second open, so it is the refused first open and the refused close that
    // tell the two apart. Without a family device the code is 23.
    const Case cases[] = {
        {"no family device", {kForeign}, "",
         {"open -> rc=1 TWRC_FAILURE", "status -> rc=0 TWRC_SUCCESS cc=23", "open -> rc=1 TWRC_FAILURE",
          "status -> rc=0 TWRC_SUCCESS cc=23", "close -> rc=1 TWRC_FAILURE"}},
        {"one device, no choice", {kForeign, kOne}, "TWAINSRC_DEVICE_CHOICE='#cancel'",
         {ok, "status -> rc=0 TWRC_SUCCESS cc=0", "open -> rc=1 TWRC_FAILURE", "status -> rc=0 TWRC_SUCCESS cc=4",
          "close -> rc=0 TWRC_SUCCESS"}},
        {"two devices, the second chosen", {kOne, kTwo}, "TWAINSRC_DEVICE_CHOICE='Scanner S'",
         {ok, "status -> rc=0 TWRC_SUCCESS cc=0", "open -> rc=1 TWRC_FAILURE", "status -> rc=0 TWRC_SUCCESS cc=4",
          "close -> rc=0 TWRC_SUCCESS"}},
        {"two devices, the choice cancelled", {kOne, kTwo}, "TWAINSRC_DEVICE_CHOICE='#cancel'",
         {"open -> rc=1 TWRC_FAILURE", "status -> rc=0 TWRC_SUCCESS cc=4", "open -> rc=1 TWRC_FAILURE",
          "status -> rc=0 TWRC_SUCCESS cc=4", "close -> rc=1 TWRC_FAILURE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m("twain-open", c.devices);
        name_machine_user(m);
        auto lines = twainapp(m, "open\nstatus\nopen\nstatus\nclose\n", c.env);
        ASSERT_EQ(lines.size(), 6u) << joined(lines);
        // A line without " id=" stays whole: find gives npos and substr then takes the line to its
        // end.
        for (auto& l : lines) l = l.substr(0, l.find(" id="));  // the identity is checked elsewhere
        std::vector<std::string> want = c.answers;
        want.push_back("exit 0");
        expect_lines(lines, want);
        // The device opened is the one chosen: its per-user folders were made.
        if (std::string(c.what) == "two devices, the second chosen") {
            // Scanner S is device 0003, so alice's folders must appear under that number and not
            // under 0001, the device not chosen.
            EXPECT_TRUE(fs::is_directory(m.filing("0003") / "alice_OrvelPC" / "Documents"));
            EXPECT_FALSE(fs::exists(m.filing("0001") / "alice_OrvelPC"));
        }
        // Every open that failed released what it took: no device is left subscribed, and
        // each subscription escape has its unsubscription.
        int subscribed = 0;
        // The journal covers the full run, so both opens count. rfind with position 0 is a prefix
        // test. Subscriptions add one and unsubscriptions take one away; 0 means they balance,
        // whether failed opens made none or a good open released its own by the end of the run.
        for (const auto& l : m.journal()) {
            if (l.rfind("escape 0x1011", 0) == 0) ++subscribed;
            if (l.rfind("escape 0x1012", 0) == 0) --subscribed;
        }
        EXPECT_EQ(subscribed, 0);
    }
}

// Capability negotiation as one table: each line a triplet and the answer the tables give,
// the values after MSG_OPENDS coming from the device's default template (black and white,
// resolution code 2 = 300 dpi, PDF = BMP, automatic size = US letter, one side).
TEST(TwainCaps, Table) {
    // The rows are one script run in one session, not independent cases: a set changes what later
    // rows read. ICAP_UNITS is set to 5, refused for 3 and then set to 0, so the get after enable
    // still answers 0. A row put in or moved can change the answers below it.
    Machine m("twain-caps", {kOne});
    name_machine_user(m);
    // A line of the script with the text expected after its arrow. A null answer asks for no more
    // than rc=0; it is used where the tail is the identity or a list that an earlier row has
    // checked.
    struct Row {
        const char* line;
        const char* answer;  // after "-> "
    };
    const std::string fail = "rc=1 TWRC_FAILURE", ok = "rc=0 TWRC_SUCCESS";
    // Enumerations answer with indexes into items, not values: ICAP_XRESOLUTION with current=4
    // default=6 means 300 and 600, the values MSG_GETCURRENT and MSG_GETDEFAULT give. In a set,
    // the two numbers after an enum's type are its current and default index, so enum TWTY_FIX32 1
    // 0 100 300 picks 300. MSG_QUERYSUPPORT answers a sum of get 1, set 2, getdefault 4,
    // getcurrent 8 and reset 16: 31 is all five, 13 is 1 + 4 + 8, and 15 lacks reset, matching the
    // refused reset of ICAP_BITDEPTH.
    const Row rows[] = {
        {"cap get ICAP_UNITS", "rc=1 TWRC_FAILURE"},  // no scanner object before the first open
        {"status", "rc=0 TWRC_SUCCESS cc=2"},
        {"open", nullptr},
        // MSG_GET
        {"cap get CAP_XFERCOUNT", "rc=0 TWRC_SUCCESS onevalue TWTY_INT16 -1"},
        {"cap get ICAP_COMPRESSION", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"cap get ICAP_PIXELFLAVOR", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"cap get ICAP_PLANARCHUNKY", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"cap get ICAP_PIXELTYPE", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=3 current=0 default=0 items=0,1,2"},
        {"cap get ICAP_XFERMECH", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=4 current=0 default=0 items=0,1,2,3"},
        {"cap get ICAP_BITDEPTH", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=3 current=2 default=2 items=1,8,24"},
        {"cap get ICAP_IMAGEFILEFORMAT", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=4 current=1 default=1 items=0,2,4,6"},
        {"cap get ICAP_ORIENTATION", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=2 current=0 default=0 items=0,3"},
        {"cap get ICAP_SUPPORTEDSIZES",
         "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=9 current=2 default=2 items=0,52,3,4,10,5,1,11,9"},
        {"cap get ICAP_XRESOLUTION",
         "rc=0 TWRC_SUCCESS enum TWTY_FIX32 count=7 current=4 default=6 items=72,100,150,200,300,400,600"},
        {"cap get ICAP_YRESOLUTION",
         "rc=0 TWRC_SUCCESS enum TWTY_FIX32 count=7 current=4 default=6 items=72,100,150,200,300,400,600"},
        {"cap get ICAP_UNITS", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"cap get CAP_FEEDERENABLED", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 1"},
        {"cap get CAP_FEEDERLOADED", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 1"},
        {"cap get CAP_UICONTROLLABLE", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 1"},
        {"cap get CAP_DEVICEONLINE", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 1"},
        {"cap get CAP_SUPPORTEDCAPS",
         "rc=0 TWRC_SUCCESS array TWTY_UINT16 count=22 items=1,4098,4099,259,256,257,4395,258,4376,4377,4382,4110,4383,"
         "4370,4369,4380,4111,4107,4114,4115,4386,4368"},
        {"cap get CAP_INDICATORS", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 0"},
        {"cap get CAP_DUPLEX", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"cap get CAP_DUPLEXENABLED", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 0"},
        {"cap get ICAP_PHYSICALWIDTH", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 0"},
        {"cap get ICAP_PHYSICALHEIGHT", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 0"},
        {"cap get ICAP_BITORDER", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 1"},
        {"cap get 0x9999", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=13"},
        {"cap getfirst ICAP_PIXELTYPE", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=9"},
        // MSG_GETCURRENT and MSG_GETDEFAULT
        {"cap getcurrent CAP_XFERCOUNT", "rc=0 TWRC_SUCCESS onevalue TWTY_INT16 -1"},
        {"cap getcurrent ICAP_XRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 300"},
        {"cap getdefault ICAP_XRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 600"},
        {"cap getcurrent ICAP_BITDEPTH", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 24"},
        {"cap getcurrent ICAP_PIXELTYPE", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=3 current=0 default=0 items=0,1,2"},
        {"cap getcurrent CAP_SUPPORTEDCAPS", nullptr},
        {"cap getcurrent ICAP_BITORDER", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 1"},
        {"cap getcurrent ICAP_IMAGEFILEFORMAT", "rc=1 TWRC_FAILURE"},  // answered by GET only
        {"status", "rc=0 TWRC_SUCCESS cc=13"},
        {"cap getdefault CAP_INDICATORS", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=13"},
        // MSG_QUERYSUPPORT: the operations each supports
        {"cap querysupport ICAP_XRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_INT32 31"},
        {"cap querysupport ICAP_IMAGEFILEFORMAT", "rc=0 TWRC_SUCCESS onevalue TWTY_INT32 3"},
        {"cap querysupport CAP_SUPPORTEDCAPS", "rc=0 TWRC_SUCCESS onevalue TWTY_INT32 13"},
        {"cap querysupport ICAP_BITDEPTH", "rc=0 TWRC_SUCCESS onevalue TWTY_INT32 15"},
        {"cap querysupport 0x9999", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=13"},
        // MSG_RESET in state 4 changes nothing
        {"cap reset CAP_XFERCOUNT", "rc=0 TWRC_SUCCESS onevalue TWTY_INT16 -1"},
        {"cap reset ICAP_XRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 600"},
        {"cap reset ICAP_UNITS", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 5"},
        {"cap reset ICAP_PIXELFLAVOR", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"cap reset ICAP_BITDEPTH", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap reset CAP_INDICATORS", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=13"},
        {"cap getcurrent ICAP_XRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 300"},
        // MSG_SET: what is stored is what GET reports
        {"cap set ICAP_UNITS onevalue TWTY_UINT16 5", "rc=0 TWRC_SUCCESS"},
        {"cap get ICAP_UNITS", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 5"},
        {"cap set ICAP_UNITS onevalue TWTY_UINT16 3", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_UNITS enum TWTY_UINT8 1 0 5 0", "rc=0 TWRC_SUCCESS"},  // an 8-bit item at CurrentIndex
        {"cap get ICAP_UNITS", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"cap set CAP_INDICATORS onevalue TWTY_BOOL 1", "rc=0 TWRC_SUCCESS"},
        {"cap get CAP_INDICATORS", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 1"},
        {"cap set ICAP_XRESOLUTION onevalue TWTY_FIX32 150", "rc=0 TWRC_SUCCESS"},
        {"cap get ICAP_XRESOLUTION",
         "rc=0 TWRC_SUCCESS enum TWTY_FIX32 count=7 current=2 default=6 items=72,100,150,200,300,400,600"},
        {"cap getcurrent ICAP_XRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 150"},
        {"cap set ICAP_XRESOLUTION onevalue TWTY_FIX32 123", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_YRESOLUTION enum TWTY_FIX32 1 0 100 300", "rc=0 TWRC_SUCCESS"},
        {"cap getcurrent ICAP_YRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 300"},
        {"cap set ICAP_PIXELTYPE onevalue TWTY_UINT16 3", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_PIXELTYPE enum TWTY_UINT16 1 0 0 1 2", "rc=0 TWRC_SUCCESS"},
        {"cap get ICAP_PIXELTYPE", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=3 current=1 default=0 items=0,1,2"},
        // An application's list picks a value; the source's list stays as it is.
        {"cap set ICAP_BITDEPTH enum TWTY_UINT16 0 0 8 1", "rc=0 TWRC_SUCCESS"},
        {"cap get ICAP_BITDEPTH", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=3 current=1 default=2 items=1,8,24"},
        {"cap set ICAP_PIXELTYPE enum TWTY_UINT16 3 0 0 1 2", "rc=1 TWRC_FAILURE"},  // CurrentIndex past the list
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_PIXELTYPE enum TWTY_UINT16 0 0 7", "rc=1 TWRC_FAILURE"},  // a value not allowed
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_PIXELTYPE enum TWTY_UINT32 0 0 1", "rc=1 TWRC_FAILURE"},  // an item type of no use
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_XFERMECH enum TWTY_UINT16 count=100 1 0 0 2", "rc=1 TWRC_FAILURE"},  // more than the block
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_XFERMECH enum TWTY_UINT16 1 0 0 2", "rc=0 TWRC_SUCCESS"},
        {"cap get ICAP_XFERMECH", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=4 current=2 default=0 items=0,1,2,3"},
        {"cap set ICAP_XFERMECH array TWTY_UINT16 1", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set ICAP_PIXELTYPE bytes TWON_ONEVALUE 0400", "rc=1 TWRC_FAILURE"},  // a one value cut short
        {"status", "rc=0 TWRC_SUCCESS cc=5"},
        {"cap set CAP_XFERCOUNT onevalue TWTY_INT16 0", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set CAP_XFERCOUNT onevalue TWTY_INT16 -2", "rc=1 TWRC_FAILURE"},
        {"cap set CAP_XFERCOUNT enum TWTY_INT16 0 0 1", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=5"},
        {"cap set CAP_XFERCOUNT onevalue TWTY_INT16 1", "rc=0 TWRC_SUCCESS"},
        {"cap get CAP_XFERCOUNT", "rc=0 TWRC_SUCCESS onevalue TWTY_INT16 1"},
        {"cap getcurrent CAP_XFERCOUNT", "rc=0 TWRC_SUCCESS onevalue TWTY_INT16 -1"},
        {"cap set ICAP_IMAGEFILEFORMAT onevalue TWTY_UINT16 4", "rc=0 TWRC_SUCCESS"},
        {"cap get ICAP_IMAGEFILEFORMAT", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=4 current=2 default=1 items=0,2,4,6"},
        {"cap set ICAP_IMAGEFILEFORMAT enum TWTY_UINT16 0 0 4", "rc=1 TWRC_FAILURE"},
        {"cap set ICAP_SUPPORTEDSIZES onevalue TWTY_UINT16 1", "rc=0 TWRC_SUCCESS"},
        {"cap set ICAP_SUPPORTEDSIZES onevalue TWTY_UINT16 2", "rc=1 TWRC_FAILURE"},
        {"cap get ICAP_SUPPORTEDSIZES",
         "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=9 current=6 default=2 items=0,52,3,4,10,5,1,11,9"},
        {"cap set ICAP_ORIENTATION onevalue TWTY_UINT16 3", "rc=0 TWRC_SUCCESS"},
        {"cap get ICAP_ORIENTATION", "rc=0 TWRC_SUCCESS enum TWTY_UINT16 count=2 current=1 default=0 items=0,3"},
        {"cap set ICAP_COMPRESSION onevalue TWTY_UINT16 6", "rc=0 TWRC_SUCCESS"},
        {"cap set ICAP_COMPRESSION onevalue TWTY_UINT16 5", "rc=1 TWRC_FAILURE"},
        {"cap set CAP_DUPLEX array TWTY_UINT16 1", "rc=0 TWRC_SUCCESS"},
        {"cap set CAP_FEEDERENABLED onevalue TWTY_BOOL 0", "rc=0 TWRC_SUCCESS"},
        {"cap set ICAP_BITORDER onevalue TWTY_UINT16 1", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=10"},
        {"cap set CAP_DEVICEONLINE onevalue TWTY_BOOL 1", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=13"},
        {"cap set CAP_DUPLEXENABLED onevalue TWTY_BOOL 1", "rc=0 TWRC_SUCCESS"},
        {"cap get CAP_DUPLEXENABLED", "rc=0 TWRC_SUCCESS onevalue TWTY_BOOL 1"},
        // Only MSG_RESET looks at the state.
        {"enable ui", "rc=0 TWRC_SUCCESS"},
        {"cap reset CAP_XFERCOUNT", "rc=1 TWRC_FAILURE"},
        {"status", "rc=0 TWRC_SUCCESS cc=11"},
        {"cap get ICAP_UNITS", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 0"},
        {"disable", "rc=0 TWRC_SUCCESS"},
        {"close", "rc=0 TWRC_SUCCESS"},
        // Values stay with the library between opens, but for what the template gives.
        {"open", nullptr},
        {"cap getcurrent ICAP_BITDEPTH", "rc=0 TWRC_SUCCESS onevalue TWTY_UINT16 8"},
        {"cap getcurrent ICAP_YRESOLUTION", "rc=0 TWRC_SUCCESS onevalue TWTY_FIX32 300"},
        {"close", "rc=0 TWRC_SUCCESS"},
    };
    std::string script;
    for (const Row& r : rows) script += std::string(r.line) + "\n";
    const auto lines = twainapp(m, script);
    // One answer per row plus the exit line. With this settled, lines[i] belongs to rows[i] and
    // the loop can index both.
    ASSERT_EQ(lines.size(), std::size(rows) + 1) << joined(lines);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].line);
        const std::string head = std::string(rows[i].line) + " -> ";
        // twainapp repeats the command before the arrow, so a shifted answer stops the test here
        // instead of being judged against another row's text.
        ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
        if (rows[i].answer != nullptr) {
            // The text is compared whole, so the condition codes are pinned too, and they follow
            // no single rule: a reset of ICAP_BITDEPTH gives 10 but one of CAP_INDICATORS 13, and
            // a one value cut short gives 5 while an enumeration whose count runs past its block
            // gives 10. Reordering the source's checks can change these answers.
            EXPECT_EQ(lines[i].substr(head.size()), rows[i].answer);
        } else {
            EXPECT_EQ(lines[i].rfind(head + "rc=0", 0), 0u) << lines[i];
        }
    }
    EXPECT_EQ(lines.back(), "exit 0");
}


// The negotiated values go to the device as the user's template: devsim's template store
// receives "<account>_<domain>_suffix" with the device's codes of each TWAIN value.
TEST(TwainTemplate, PublishedToTheDevice) {
    IMGF_REQUIRE_JUDGE("python3");
    // sets is pasted into a script between open and enable ui, so its last line must end in a
    // newline too. texts need not cover every setting: the last case leaves out the sides.
    struct Case {
        const char* what;
        const char* sets;
        std::vector<std::string> texts;  // in the stored template
    };
    // What a case doesn't set keeps the value of the device's default template: the third sets no
    // pixel type and gets BLACK_AND_WHITE, the second no duplex and gets ONE_SIDED. Size and
    // orientation end up in one code: ICAP_SUPPORTEDSIZES picks the sheet, 3 being 8.5x11, and the
    // two landscape cases end in SEF, the portrait one in LEF.
    const Case cases[] = {
        {"grey statement portrait, 400 dpi, TIFF, two sides",
         "cap set ICAP_PIXELTYPE onevalue TWTY_UINT16 1\ncap set ICAP_XRESOLUTION onevalue TWTY_FIX32 400\n"
         "cap set ICAP_SUPPORTEDSIZES onevalue TWTY_UINT16 52\ncap set ICAP_IMAGEFILEFORMAT onevalue TWTY_UINT16 0\n"
         "cap set CAP_DUPLEXENABLED onevalue TWTY_BOOL 1\n",
         {"ColorMode = GRAYSCALE", "Resolution = RES_400X400", "InputMediaSize = NA_5.5x8.5LEF",
          "DocumentFormat = QSM_TIFF_V6", "SidesToScan = TWO_SIDED"}},
        {"colour letter landscape, 72 dpi, JFIF",
         "cap set ICAP_PIXELTYPE onevalue TWTY_UINT16 2\ncap set ICAP_XRESOLUTION onevalue TWTY_FIX32 72\n"
         "cap set ICAP_SUPPORTEDSIZES onevalue TWTY_UINT16 3\ncap set ICAP_ORIENTATION onevalue TWTY_UINT16 3\n"
         "cap set ICAP_IMAGEFILEFORMAT onevalue TWTY_UINT16 4\n",
         {"ColorMode = FULL_COLOR", "Resolution = RES_72X72", "InputMediaSize = NA_8.5x11SEF",
          "DocumentFormat = JFIF_JPEG", "SidesToScan = ONE_SIDED"}},
        {"executive landscape, 150 dpi, multi-page TIFF",
         "cap set ICAP_XRESOLUTION onevalue TWTY_FIX32 150\ncap set ICAP_SUPPORTEDSIZES onevalue TWTY_UINT16 10\n"
         "cap set ICAP_ORIENTATION onevalue TWTY_UINT16 3\ncap set ICAP_IMAGEFILEFORMAT onevalue TWTY_UINT16 6\n",
         {"ColorMode = BLACK_AND_WHITE", "Resolution = RES_150X150", "InputMediaSize = NA_7.25x10.5SEF",
          "DocumentFormat = TIFF_V6"}},
    };
    // Written by the source on every template, whatever was negotiated: original type 0,
    // naming policy 3, destination 0, preview 0, save copy 0.
    const std::vector<std::string> fixed = {"DocumentImageMode = MIXED", "PCNamePolicy = \"DATETIME\"",
                                            "PCDestType = \"NONE\"", "PCPreview = \"ON\"", "PCSaveCopyQZU = \"ON\""};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSpec device = kOne;
        // The host has to equal the address the simulator is given below, or the template would
        // not reach it. The device is a copy because the other tests use kOne unchanged.
        device.host = "127.0.0.114";
        Machine m("twain-publish", {device});
        name_machine_user(m);
        testsupport::DevSim sim(m.dir, "127.0.0.114", "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n", 60, true);
        ASSERT_TRUE(sim.running());
        // The sets come after the open, since opening replaces some stored values with the
        // template's. The HTTP port is known only once the simulator runs, so it is passed through
        // the environment.
        const auto lines = twainapp(m, std::string("open\n") + c.sets + "enable ui\ndisable\nclose\n",
                                    "TESTPUB_HTTP_PORT=" + std::to_string(sim.http_port()));
        EXPECT_EQ(lines.back(), "exit 0");
        // A refused set would otherwise surface later as a missing text in the template, far from
        // its cause.
        for (const auto& l : lines) EXPECT_EQ(l.find("rc=1"), std::string::npos) << l;
        // The name is the account, the domain in capitals and the fixed ending; the per-user
        // folders on the client write the same domain as OrvelPC.
        const fs::path stored = sim.store() / "alice_ORVELPC_suffix.qtp";
        ASSERT_TRUE(fs::exists(stored)) << joined(lines);
        std::ifstream in(stored);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // Looks for each text anywhere in the file, so the order of the template's entries doesn't
        // matter. A failure prints the text sought and the full template.
        for (const auto& t : c.texts) EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
        for (const auto& t : fixed) EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
    }
}

namespace {

// Asks the machine for its journal on each call, so it can be polled while twainapp runs. The
// match is by prefix: what follows the code on the line is ignored, and the comparison adds 1 or 0
// to the count.
size_t journal_count(const Machine& m, const std::string& escape) {
    size_t n = 0;
    for (const auto& l : m.journal()) n += l.rfind("escape " + escape, 0) == 0;
    return n;
}

// Looks every 50 ms until the count exceeds more_than, and gives false once ms has been used up:
// 300 ms allows six looks. Pass 0 to wait for a first entry, or a count taken earlier to wait for
// a new one.
bool wait_journal(const Machine& m, const std::string& escape, size_t more_than, int ms) {
    for (int t = 0; t < ms; t += 50) {
        if (journal_count(m, escape) > more_than) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// twainapp on a thread of its own, for a script whose enable blocks.
struct Background {
    // The strings are copied into the thread, but m is held by reference and must outlive this
    // object; a Background declared after its Machine is destroyed first. done is set after lines
    // is filled, so seeing it true means the run is over.
    Background(const Machine& m, const std::string& script, const std::string& env, const std::string& product)
        : thread([this, &m, script, env, product] {
              lines = twainapp(m, script, env, product);
              done = true;
          }) {}
    ~Background() {
        // A std::thread destroyed while joinable ends the process, so this joins when an ASSERT
        // leaves the test early; it then waits until twainapp has finished. The test itself joins
        // before it reads lines, and a second join would throw, hence the check.
        if (thread.joinable()) thread.join();
    }
    std::vector<std::string> lines;
    std::atomic<bool> done{false};
    // Has to stay the last member: members are initialized in the order they are declared, and the
    // thread may write lines and done at once, so both must exist before it starts.
    std::thread thread;
};

}  // namespace

// Enabled without its interface, the source waits for a walk-up job of this user to end in
// the user's Documents: another user's job does not end the wait, this user's does, and
// the progress window's Cancel ends it too. An application whose product name holds the
// vendor text (a setting) takes the job's item only at the negotiated bit depth (24 here,
// the item has 1).
TEST(TwainEnable, WithoutInterface) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    // The ready callback stands before the answer to enable because it arrives while that call is
    // still blocked. After it, pending get answers 2 and xfergroup set works, though it is refused
    // in state 4; pending reset brings the count to 0, and disable then succeeds.
    const std::vector<std::string> ended = {"open -> rc=0 TWRC_SUCCESS",
                                            "callback MSG_XFERREADY dg=1 dat=0 from=\"Orvel Copperline\" to=1",
                                            "enable noui -> rc=0 TWRC_SUCCESS", "status -> rc=0 TWRC_SUCCESS cc=0",
                                            "pending get -> rc=0 TWRC_SUCCESS count=2",
                                            "xfergroup set 2 -> rc=0 TWRC_SUCCESS group=2",
                                            "pending reset -> rc=0 TWRC_SUCCESS count=0", "disable -> rc=0 TWRC_SUCCESS",
                                            "close -> rc=0 TWRC_SUCCESS", "exit 0"};
    // A failed enable leaves the source open but not enabled: there is no callback, the condition
    // code is 5, and pending reset and disable are refused, while close still works. The pending
    // calls answer 65535 here, which is -1 in 16 bits.
    const std::vector<std::string> failed = {"open -> rc=0 TWRC_SUCCESS", "enable noui -> rc=1 TWRC_FAILURE",
                                             "status -> rc=0 TWRC_SUCCESS cc=5", "pending get -> rc=0 TWRC_SUCCESS count=65535",
                                             "xfergroup set 2 -> rc=1 TWRC_FAILURE group=2",
                                             "pending reset -> rc=1 TWRC_FAILURE count=65535",
                                             "disable -> rc=1 TWRC_FAILURE", "close -> rc=0 TWRC_SUCCESS", "exit 0"};
    // expect refers to one of the two lists above and is no copy, so they must outlive the table.
    // The last two cases share a product name and the same 1-bit job: with the built-in vendor
    // text the name matches and the depth of 24 rejects the item, with another text set it no
    // longer matches and the job ends the wait.
    struct Case {
        const char* what;
        bool cancel;
        std::string product, vendor_setting;  // empty: the built-in vendor text
        const std::vector<std::string>& expect;
    } cases[] = {
        {"this user's job ends", false, "twainapp", "", ended},
        {"cancelled", true, "twainapp", "", failed},
        {"the vendor's application, another depth", false, "Adobe Reader", "", failed},
        {"another vendor set", false, "Adobe Reader", "Acme", ended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m("twain-noui", {kOne});
        name_machine_user(m);
        // An empty setting writes nothing, so the built-in text applies. The entry has to be in
        // the registry file before twainapp starts; it is appended to keep what the file holds.
        if (!c.vendor_setting.empty())
            std::ofstream(m.root / "Windows/System32/config/SOFTWARE", std::ios::app)
                << "[SOFTWARE\\Orvel\\Orvel_Scan_Utility]\n\"TwainVendorText\" = \"" << c.vendor_setting << "\"\n";
        const fs::path input = m.dir / "ui-input";
        std::ofstream(input).close();
        const fs::path alice = m.filing("0001") / "alice_OrvelPC" / "Documents";
        const fs::path bob = m.filing("0001") / "bob_OrvelPC" / "Documents";
        // bob's folder is made by hand because nobody opens the source as bob here; alice's comes
        // from the source's own open.
        fs::create_directories(bob);
        Background app(m,
                       "open\nenable noui\nstatus\npending get\nxfergroup set 2\npending reset\ndisable\nclose\n",
                       "TWAINSRC_UI_INPUT=" + q(input), c.product);
        // The template is published before the wait begins.
        ASSERT_TRUE(wait_journal(m, "0x100B", 0, 20000));
        // Jobs of another user end while the source waits: each is taken, none ends it.
        const size_t taken = journal_count(m, "0x1013");
        bool seen = false;
        // One probe may not be enough: a lock folder removed before the source is watching can go
        // unnoticed. The job is therefore repeated, up to 60 times, until the journal shows it was
        // taken; a round holds the lock for 30 ms and then waits up to 300 ms, about 20 seconds in
        // all.
        for (int round = 0; round < 60 && !seen; ++round) {
            fs::create_directories(bob / "probe.lck");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            fs::remove(bob / "probe.lck");
            seen = wait_journal(m, "0x1013", taken, 300);
        }
        ASSERT_TRUE(seen);
        // A wrong end of the wait might not show at once, so the source gets 200 ms before done is
        // checked; without the pause the check could pass too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(app.done);
        if (c.cancel) {
            std::ofstream(input, std::ios::app) << "1021\n";  // the progress window's Cancel
        } else {
            // The lock folder comes first and goes last. Its removal marks the end of the job, so
            // the scan has to be complete and owned by this user by then; removing it sooner could
            // let the source look at a job without its item.
            fs::create_directories(alice / "job1.lck");
            fs::create_directories(alice / "job1.qsm");
            const fs::path scan = alice / "job1.qsm" / "scan1.tif";
            // The group 4 file has 1 bit per pixel, against the 24 that ICAP_BITDEPTH holds when
            // nothing is set; the vendor case fails on that difference.
            ASSERT_EQ(testsupport::run("convert -size 40x10 xc:white xc:black -depth 1 -compress group4 " + q(scan)), 0);
            set_owner(scan, kAlice);
            fs::remove(alice / "job1.lck");
        }
        // lines may be read once the thread is joined, not before. The cancelled case makes no
        // job: the appended line ends the wait and the script runs on to its close.
        app.thread.join();
        ASSERT_GE(app.lines.size(), 2u);
        auto lines = app.lines;
        lines[0] = lines[0].substr(0, lines[0].find(" id="));
        expect_lines(lines, c.expect);
    }
}
