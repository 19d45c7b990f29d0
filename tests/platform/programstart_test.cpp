// The device side's programs say how they are called and what they need: --help prints the
// usage and exits 0; a start without the fake machine exits 1 with the reason on standard
// error instead of ending silently. The message loop's -1 is a failure, not a message.
#include <gtest/gtest.h>

#include <string>

#include "bpui.h"
#include "testsupport.h"

namespace {

// Starts each device-side program through the shell and judges it by exit status, standard output
// and standard error. The table of programs drives both start tests, and run_program collects one
// run's results in a ProgramRun. The first test asks for help with no machine set; the second
// gives calls that would go on to run, under missing or unusable machine settings. The last test
// starts no program: it calls GetMessageW in this process and checks its two failures.
struct Program {
    const char* path;
    const char* name;
    const char* args;  // a call that would go on to run, had it a machine
};
const Program programs[] = {
    {BRISKSCANUI_PATH, "briskscanui", ""},
    {SCANPURGE_PATH, "scanpurge", ""},
    {SCANWATCH_PATH, "scanwatch", ""},
    {QSCONN_PATH, "qsconn", "connect close"},
    {REGSVR_PATH, "regsvr", "lib/libdevpanel.so"},
};

struct ProgramRun {
    int status;
    std::string out, err;
};

// The error text takes a detour through a file in dir because run hands back standard output
// alone. Each call overwrites that file, so it is read before the next run.
ProgramRun run_program(const testsupport::TempDir& dir, const std::string& env, const std::string& command) {
    ProgramRun r;
    const std::string err_file = (dir / "stderr.txt").string();
    // env drops an inherited BRISKPLAT_MACHINE first and then applies the assignment in env, if
    // there is one. Input comes from /dev/null, so a program that reads it meets its end instead
    // of waiting.
    r.status = testsupport::run("cd " + dir.path().string() + " && env -u BRISKPLAT_MACHINE " + env + " " + command +
                                    " 2>" + err_file + " </dev/null",
                                &r.out);
    const auto bytes = testsupport::read_file(err_file);
    r.err.assign(bytes.begin(), bytes.end());
    return r;
}

TEST(ProgramStart, HelpSaysTheCallTheNeedsAndTheExitCodes) {
    testsupport::TempDir dir;
    for (const Program& p : programs)
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(p.name) + " " + flag);
            const ProgramRun r = run_program(dir, "", std::string(p.path) + " " + flag);
            EXPECT_EQ(r.status, 0) << r.err;
            // The program's own name must follow both "usage: " and the example's indent, so help
            // text copied from another program fails here.
            for (const std::string& part : {std::string("usage: ") + p.name, std::string("BRISKPLAT_MACHINE"),
                                            std::string("Example:\n  ") + p.name, std::string("Exit status: 0")})
                EXPECT_NE(r.out.find(part), std::string::npos) << part << " in\n" << r.out;
        }
}

TEST(ProgramStart, WithoutAMachineTheReasonAndStatusOne) {
    testsupport::TempDir dir;
    struct Setting {
        const char* env;
        const char* reason;
    };
    // This path lies inside the fresh temporary folder and is never created.
    const std::string missing = (dir / "no-such-machine").string();
    const Setting settings[] = {
        {"", "no machine to run on: BRISKPLAT_MACHINE is not set"},
        {"BRISKPLAT_MACHINE=", "no machine to run on: BRISKPLAT_MACHINE is not set"},
        {"BRISKPLAT_MACHINE=/", "no machine to run on: cannot read its settings file /"},
    };
    for (const Program& p : programs) {
        for (const Setting& s : settings) {
            SCOPED_TRACE(std::string(p.name) + " " + s.env);
            const ProgramRun r = run_program(dir, s.env, std::string(p.path) + " " + p.args);
            EXPECT_EQ(r.status, 1) << r.err;
            // rfind with position 0 can match at the start alone, so the reason must open the
            // error text, after the program's name.
            EXPECT_EQ(r.err.rfind(std::string(p.name) + ": " + s.reason, 0), 0u) << r.err;
            EXPECT_NE(r.err.find(std::string("usage: ") + p.name), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
        // The path is known only at run time, so this setting stands outside the table.
        const ProgramRun r = run_program(dir, "BRISKPLAT_MACHINE=" + missing, std::string(p.path) + " " + p.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot read its settings file " + missing), std::string::npos) << r.err;
    }
}

TEST(ProgramStart, GetMessageFailsWithoutARecordOrForAStrangeWindow) {
    MSG m{};
    // Clearing the error first shows that the code read below was set by the call.
    SetLastError(0);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(uintptr_t(0x7fff1234)), 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace
