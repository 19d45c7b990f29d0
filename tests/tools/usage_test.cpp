// The engine's programs say how they are used: --help prints what the program does, its
// arguments, an example and its exit codes on standard output and exits 0; wrong
// arguments exit 2 with the usage on standard error.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"

namespace {

struct Program {
    const char* path;
    const char* name;
    const char* example;  // a word the example line carries
};
const Program programs[] = {
    {QERUN_PATH, "qerun", "qerun readimage"},
    {QENG_RUN_PATH, "qeng-run", "qeng-run readint"},
    {QENG_INFO_PATH, "imgforge-info", "imgforge-info"},
};

struct ProgramRun {
    int status;
    std::string out, err;
};

ProgramRun run_program(const testsupport::TempDir& dir, const std::string& command) {
    ProgramRun r;
    const std::string err_file = (dir / "stderr.txt").string();
    r.status = testsupport::run("cd " + dir.path().string() + " && QE_DATA_PATH= " + command + " 2>" + err_file + " </dev/null", &r.out);
    const auto bytes = testsupport::read_file(err_file);
    r.err.assign(bytes.begin(), bytes.end());
    return r;
}

void expect_usage(const std::string& text, const Program& p) {
    EXPECT_NE(text.find(std::string("usage: ") + p.name), std::string::npos) << text;
    EXPECT_NE(text.find("Example"), std::string::npos) << text;
    EXPECT_NE(text.find(p.example), std::string::npos) << text;
    for (const char* code : {"Exit status: 0", "1 ", "2 wrong arguments"})
        EXPECT_NE(text.find(code), std::string::npos) << code << " in\n" << text;
}

TEST(ProgramUsage, HelpPrintsTheUsageAndSucceeds) {
    testsupport::TempDir dir;
    for (const Program& p : programs)
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(p.name) + " " + flag);
            const ProgramRun r = run_program(dir, std::string(p.path) + " " + flag);
            EXPECT_EQ(r.status, 0) << r.err;
            expect_usage(r.out, p);
        }
}

TEST(ProgramUsage, WrongArgumentsExitTwoWithTheUsage) {
    testsupport::TempDir dir;
    struct Wrong {
        const Program& program;
        const char* args;
    };
    const Wrong cases[] = {
        {programs[0], ""},                          // no operation: the list of them, then the usage
        {programs[0], "nosuchop -x 1"},             // no such operation
        {programs[0], "convert -nosuchoption 3"},   // an option the operation does not take
        {programs[0], ": convert -to 8"},           // a stage without an operation
        {programs[1], ""},
        {programs[1], "nosuchop"},
        {programs[1], "convert -nosuchoption 3"},
        {programs[1], "convert -to eight"},         // a value that is no number
        {programs[1], "convert -to 8 : -to 8"},
        {programs[2], "--bogus"},
    };
    for (const Wrong& c : cases) {
        SCOPED_TRACE(std::string(c.program.name) + " " + c.args);
        const ProgramRun r = run_program(dir, std::string(c.program.path) + " " + c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        expect_usage(r.err, c.program);
    }
}

// Help that was asked for is no failure; a chain that fails to run is no usage error.
TEST(ProgramUsage, AskedHelpAndFailedChainsKeepTheirStatus) {
    testsupport::TempDir dir;
    ProgramRun r = run_program(dir, std::string(QERUN_PATH) + " convert -help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("convert:\n", 0), 0u) << r.err;
    r = run_program(dir, std::string(QERUN_PATH) + " readimage -filename /nonexistent-qerun/a.tif : writetif -filename b.tif");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

}  // namespace
