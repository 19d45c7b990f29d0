// libtwainsrc.so driven by twainapp, the manager and application in one, over the
// installed devlink through the still-image service and driver: every answer line is
// typed from the source's tables (identity, states, condition codes, capabilities).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "machine.h"

using namespace clienttest;

namespace {

const DeviceSpec kOne = {"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner R"};
const DeviceSpec kTwo = {"0003", "Orvel Copperline/Pro TWAIN Scanner", "Scanner S"};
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

TEST(TwainEntry, IdentityStatesAndStatus) {
    Machine m("twain-states", {kOne});
    name_machine_user(m);
    const std::string id =
        " id=2 version=1.0 language=13 country=1 info=\"version 2.14.6.01\" protocol=1.9 groups=3 "
        "manufacturer=\"Orvel Corporation\" family=\"Orvel Copperline\" product=\"Orvel Copperline\"";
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
