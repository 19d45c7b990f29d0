// PrintJob's key against a Python model of it, and Spooler's print-to-file answer: the
// printer's own port, existing files, missing ones (never made) and devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orvelexception.h"
#include "printer.h"
#include "printjob.h"
#include "scanpurge_machine.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;
using scanpurge_test::u8;

// Checks print job keys and the print-to-file answer against a spooler file holding one printer
// with port FILE: and two jobs. SetUp writes that file before a test opens its printer, and the
// tests then pass the printer's handle to PrintJob or Spooler. Expected keys come from a Python
// script run as a separate process, so the text and submission time given to it must match the
// jobs written in SetUp.
class PrintJobTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("printjob");
        fs::create_directories(root_ / ".briskplat");
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before anything reads it.
        std::ofstream(root_ / ".briskplat" / "spool")
            << "[Printers\\Jobs Printer]\n\"Driver\" = \"D\"\n\"Port\" = \"FILE:\"\n"
               "[Printers\\Jobs Printer\\Jobs\\8]\n\"Document\" = \"Report\"\n"
               "\"Submitted\" = \"2026-12-26 09:05:07.380\"\n"
               "[Printers\\Jobs Printer\\Jobs\\9]\n\"Document\" = \"Late\"\n"
               "\"Submitted\" = \"2026-12-26 23:59:59.999\"\n";
        settings("");
    }
    std::string model(const std::string& args) {
        std::string out;
        const std::string script = (testsupport::source_dir() / "tests/scanpurge/printing_model.py").string();
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_EQ(testsupport::run(testsupport::python() + " " + script + " jobkey " + args, &out), 0);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(PrintJobTest, JobKeysEqualThePythonModel) {
    Printer p(u"Jobs Printer", false);
    // False leaves the handle owned by p, which must therefore outlive each use of h.
    const HANDLE h = p.GetPrinterHandle(false);
    const std::string long_text(45, 'x');
    struct Row {
        unsigned long job;
        // The single quotes in args keep a text with spaces, or an empty one, as one argument.
        std::string text, args;
    } rows[] = {
        {8, "Orvel", "'Orvel' 9 5 7 380"},
        {8, long_text + "TAIL", "'" + long_text + "TAIL' 9 5 7 380"},
        {8, "", "'' 9 5 7 380"},
        {9, "exactly thirty-nine characters long ...", "'exactly thirty-nine characters long ...' 23 59 59 999"},
        {77, "no such job", "'no such job'"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        CYString text(r.text.c_str());
        PrintJob job;
        const std::string key = u8(job.GetLantorPrintJobIDkey(h, r.job, text));
        EXPECT_EQ(key, model(r.args));
        // The text part fills 40 characters whether the text is empty or 49 long; a job that is
        // found adds 8 time digits, and job 77 does not exist.
        EXPECT_EQ(key.size(), r.job == 77 ? 40u : 48u);
    }
    // Pins the model itself: 9, 5, 7 and 380 give 09 05 07 38, so the last millisecond digit is
    // dropped.
    EXPECT_EQ(model("'Orvel' 9 5 7 380").substr(40), "09050738");
}

TEST_F(PrintJobTest, JobInformationAndItsFailures) {
    Printer p(u"Jobs Printer", false);
    PrintJob job(p.GetPrinterHandle(false), 8, 1);
    ASSERT_NE(job.GetJobInfoPtr(), nullptr);
    EXPECT_EQ(job.GetJobInfoLevel(), 1);
    const auto* info = reinterpret_cast<const JOB_INFO_1W*>(job.GetJobInfoPtr());
    EXPECT_EQ(u8(info->pDocument), "Report");
    EXPECT_EQ(info->Submitted.wMilliseconds, 380);
    // A failed query also discards the level 1 result loaded by the constructor.
    EXPECT_EQ(job.GetJobInfo(p.GetPrinterHandle(false), 77, 1), nullptr);
    EXPECT_EQ(job.GetJobInfoLevel(), -1);
    EXPECT_EQ(job.GetJobInfoPtr(), nullptr);
    EXPECT_THROW(Spooler().GetCapabilities(), ExceptionSpoolerFailure);
}

TEST_F(PrintJobTest, PrintToFileOpensOnlyExistingFilesAndMakesNone) {
    Printer p(u"Jobs Printer", false);
    const HANDLE h = p.GetPrinterHandle(false);
    Spooler spooler;
    const fs::path existing = root_ / "out.prn", missing = root_ / "sub" / "missing.prn";
    std::ofstream(existing) << "x";
    // With the directory present, an open that creates files would succeed and show up in the
    // checks after the loop.
    fs::create_directories(missing.parent_path());
    struct Row {
        CYString port;
        bool file;
    } rows[] = {{CYString(u"file:"), false},  // the printer's own port, in other case
                {CYString(), false},
                {bs(existing), true},
                {bs(missing), false},
                {bs(missing.parent_path()), false},
                {CYString(u"\\dev\\null"), false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(u8(r.port));
        EXPECT_EQ(spooler.IsPrintToFile(h, r.port), r.file);
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_empty(missing.parent_path()));
    // The file is only read: its contents stay.
    std::ifstream in(existing);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "x");
}
