/*
 * Drives the template expander with in-memory text: a string goes in as a stream, StringOut
 * collects the expansion, and the macro store that comes back has to be freed by the test. The
 * Macro fixture covers the store, definitions, conditions and includes, with a fallback function
 * that supplies texts the search path does not have. ProjectFile builds on it for the project-file
 * call, whose values depend on where the current folder lies below QETOP, so it changes the
 * working directory and the environment and must put both back. Several failures are checked by
 * their exact messages on stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/lock.h"
#include "qeng_env.h"
#include "qeng_io.h"
#include "qeng_macro.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// An output stream that collects into a string.
struct StringOut {
    // Has to come first, because the write callback casts the QEngIO* it gets to StringOut*.
    QEngIO io{};
    std::string text;
    StringOut() {
        io.write = [](QEngIO* self, const void* bytes, int count) {
            reinterpret_cast<StringOut*>(self)->text.append(static_cast<const char*>(bytes),
                                                             static_cast<std::size_t>(count));
            return count;
        };
    }
};

// The expander takes a bare function pointer with no user data, so the texts and the record of
// requests live in globals that TearDown empties.
std::map<std::string, std::string> fallback_texts;
std::vector<std::string> fallback_asked;
const char* fallback(const char* name) {
    // Notes every name, found or not, so a test can check the order of the lookups.
    fallback_asked.push_back(name);
    auto it = fallback_texts.find(name);
    // The pointer belongs to the map entry and is good only until that entry is changed or
    // removed.
    return it == fallback_texts.end() ? nullptr : it->second.c_str();
}

// The caller owns store and must pass it to QEngFreeMacro; expand does not free it.
struct Expanded {
    std::string out;
    QEngMacro* store;
};

Expanded expand(std::string tmpl, QEngMacro* store = nullptr, const char* path = "",
                bool with_fallback = false) {
    // tmpl is taken by value because the stream needs writable memory; it has to outlive the
    // stream, which is closed before the function returns.
    QEngIO* in = QEngIO_Str(tmpl.data(), static_cast<intptr_t>(tmpl.size()));
    StringOut out;
    store = QEngParseMacroWithBackups(store, in, &out.io, path, with_fallback ? fallback : nullptr);
    in->close(in);
    return {out.text, store};
}

std::string expand_text(const std::string& tmpl) {
    Expanded e = expand(tmpl);
    QEngFreeMacro(e.store);
    return e.out;
}

class Macro : public ::testing::Test {
protected:
    void SetUp() override { imgforge::lock_sections_create(); }
    void TearDown() override {
        // QE_OS changes the names asked for in the include test, so it is removed here even if
        // that test stops early.
        QEngSetenv("QE_OS", nullptr);
        imgforge::lock_sections_destroy();
        fallback_texts.clear();
        fallback_asked.clear();
    }
};

TEST_F(Macro, StoreAddsReplacesAndFallsBackToVariables) {
    QEngMacro* store = nullptr;
    // The returned pointer replaces store on each pass, as a first add to a null store has to hand
    // back a new one.
    for (int i = 0; i < 200; ++i)
        store = QEngAddMacro(store, ("M" + std::to_string(i)).c_str(), std::to_string(i * 3).c_str());
    QEngMacro* root = store;
    store = QEngAddMacro(store, "M7", "seven");
    // Replacing a value gives back the same store pointer, and the loop below shows that the other
    // 199 entries kept theirs.
    EXPECT_EQ(store, root);
    for (int i = 0; i < 200; ++i)
        if (i != 7) {
            EXPECT_EQ(QEngGetMacro(store, ("M" + std::to_string(i)).c_str()), std::to_string(i * 3));
        }
    EXPECT_STREQ(QEngGetMacro(store, "M7"), "seven");
    // A name that is not in the store is looked up among the environment variables before the
    // answer is null.
    ASSERT_EQ(QEngSetenv("IMGF_MACRO_VAR", "from-env"), 1);
    EXPECT_STREQ(QEngGetMacro(store, "IMGF_MACRO_VAR"), "from-env");
    EXPECT_EQ(QEngGetMacro(store, "IMGF_MACRO_NONE"), nullptr);
    EXPECT_EQ(QEngAddMacro(store, nullptr, "x"), store);
    EXPECT_EQ(QEngFreeMacro(store), 1);
    EXPECT_EQ(QEngFreeMacro(nullptr), 0);
    QEngSetenv("IMGF_MACRO_VAR", nullptr);
}

TEST_F(Macro, Templates) {
    ASSERT_EQ(QEngSetenv("IMGF_MACRO_VAR", "val"), 1);
    struct Case {
        const char* tmpl;
        const char* out;
    };
    // A line "@NAME" opens a definition and a lone "@" closes it; the line end before the closing
    // sign is not part of the value, so "x" and "y" on two lines become "x\ny". "@@" stands for
    // one sign, an unknown name expands to nothing, and a single "@" in a line stays. In the first
    // @!if case the nested block is skipped along with its own else, so only the outer else may
    // switch copying on. An @!endif with no open block is passed over.
    const Case cases[] = {
        {"@NAME\nabc\n@\nx @NAME@ y\n", "x abc y\n"},
        {"mail a@@b and c@@d\n", "mail a@b and c@d\n"},
        {"[@IMGF_MACRO_VAR@][@IMGF_MACRO_NONE@]\n", "[val][]\n"},
        {"one @ sign stays\n", "one @ sign stays\n"},
        {"@V\n@@x\ny\n@\n[@V@]\n", "[@x\ny]\n"},
        {"@N   \nv\n@  \n@N@ end   \n", "v end\n"},  // trailing blanks of '@' lines go
        {"@!if def(@A@)\nskipped\n@!if def(@IMGF_MACRO_VAR@)\nnested\n@!else\nnested else\n"
         "@!endif\n@!else\ncopied\n@!endif\n",
         "copied\n"},
        {"@A\n1\n@\n@!if def(@A@)\nL1\n@!if notdef(@A@)\nL2 no\n@!else\nL2 else\n"
         "@!if equal(@A@ \"1\")\nL3\n@!else\nL3 no\n@!endif\n@!endif\n@!else\nL1 no\n@!endif\nend\n",
         "L1\nL2 else\nL3\nend\n"},
        {"@!if notdef(@A@)\n@D\nv\n@\n@!endif\n@!if def(@A@)\n@D\nw\n@\n@!endif\n[@D@]\n",
         "[v]\n"},  // skipped blocks store nothing
        {"@!unknown directive\n@!endif\nkept\n", "kept\n"},
        {"no line end", "no line end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(expand_text(c.tmpl), c.out);
    }
    QEngSetenv("IMGF_MACRO_VAR", nullptr);
}

TEST_F(Macro, Conditions) {
    struct Case {
        const char* condition;
        bool result;
    };
    // A is 1, B is 2 and Z is undefined in every case. An undefined name makes equal false even
    // against itself and notequal true. Of several terms the last one decides, but an unknown word
    // makes the condition false wherever it stands.
    const Case cases[] = {
        {"", true},
        {"def(@A@)", true},
        {"def(@Z@)", false},
        {"notdef(@Z@)", true},
        {"equal(@A@ \"1\")", true},
        {"equal(\"1\" @B@)", false},
        {"equal(@Z@ @Z@)", false},
        {"notequal(@A@ @B@)", true},
        {"notequal(@Z@ \"x\")", true},
        {"notequal(@A@ \"1\")", false},
        {"def(@Z@) def(@A@)", true},  // each term replaces the result
        {"def(@A@) def(@Z@)", false},
        {"(notdef(@A@))", false},
        {"((def(@B@)))", true},
        {"bogus def(@A@)", false},
        {"def(@A@) bogus", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_EQ(expand_text(std::string("@A\n1\n@\n@B\n2\n@\n@!if ") + c.condition +
                              "\nyes\n@!else\nno\n@!endif\n"),
                  c.result ? "yes\n" : "no\n");
    }
}

TEST_F(Macro, IncludesBySearchPathAndFallback) {
    testsupport::TempDir dir;
    std::ofstream(dir / "inc.tpl") << "@I\ninc\n@\nfrom include\n";
    // This file is in the search path, yet its text must not turn up in the output: this expander
    // passes over the .dsp name without an error.
    std::ofstream(dir / "lib.dsp.tpl") << "never\n";
    const std::string path = dir.path().string();
    Expanded e = expand("@!include   inc.tpl\n[@I@]\n@!include lib.dsp.tpl\n@!include missing\n",
                        nullptr, path.c_str());
    EXPECT_EQ(e.out, "from include\n[inc]\n");
    QEngFreeMacro(e.store);

    ASSERT_EQ(QEngSetenv("QE_OS", "linux"), 1);
    fallback_texts["fb.tpl.linux"] = "os text\n";
    fallback_texts["fb.tpl"] = "bare text\n";
    fallback_texts["bare.tpl"] = "only bare\n";
    e = expand("@!include fb.tpl\n@!include bare.tpl\n@!include gone\n", nullptr, path.c_str(), true);
    EXPECT_EQ(e.out, "os text\nonly bare\n");
    // The name with the QE_OS suffix is tried first and the bare name only if that fails, so
    // "fb.tpl" itself is never asked for, while "gone" is asked for in both forms and then dropped
    // silently.
    EXPECT_EQ(fallback_asked, (std::vector<std::string>{"fb.tpl.linux", "bare.tpl.linux",
                                                        "bare.tpl", "gone.linux", "gone"}));
    QEngFreeMacro(e.store);
}

TEST_F(Macro, SelfIncludeEndsWithAMessage) {
    testsupport::TempDir dir;
    // Each expansion writes one "x" and then includes itself again, so the number of lines in the
    // output is the number of levels reached.
    fallback_texts["loop"] = "x\n@!include loop\n";
    testing::internal::CaptureStderr();
    Expanded e = expand("@!include loop\n", nullptr, dir.path().c_str(), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QEngParseMacroWithBackups: Error include depth above 32 at loop\n");
    std::string expect;
    for (int i = 0; i < QENG_MACRO_MAX_INCLUDE_DEPTH; ++i) expect += "x\n";
    EXPECT_EQ(e.out, expect);
    QEngFreeMacro(e.store);

    // Two includes of itself: the depth bound alone would leave 2^32 expansions.
    fallback_texts["twice"] = "@!include twice\n@!include twice\n";
    testing::internal::CaptureStderr();
    e = expand("@!include twice\n", nullptr, dir.path().c_str(), true);
    const std::string err = testing::internal::GetCapturedStderr();
    // Here the limit on the total number of includes has to step in. The message is searched for
    // and not compared whole, since others may stand beside it.
    EXPECT_NE(err.find("QEngParseMacroWithBackups: Error more than 1024 includes at twice\n"),
              std::string::npos);
    QEngFreeMacro(e.store);
}

// The project-file mode in a folder below QETOP.
class ProjectFile : public Macro {
protected:
    void SetUp() override {
        Macro::SetUp();
        // The working directory belongs to the whole process, so it is saved for TearDown to
        // restore.
        saved_cwd_ = fs::current_path();
        fs::create_directories(top_.path() / "src" / "mylib");
        ASSERT_EQ(QEngSetenv("QETOP", top_.path().c_str()), 1);
        // The folder lies two levels below QETOP, which is where the "..\\.." in the expected
        // paths comes from; its last part supplies CURRENTDIR.
        fs::current_path(top_.path() / "src" / "mylib");
    }
    void TearDown() override {
        // Leaves the temporary folder before the members that own it are destroyed.
        fs::current_path(saved_cwd_);
        QEngSetenv("QETOP", nullptr);
        Macro::TearDown();
    }
    // The project text, or "<null>" when the call failed; messages in *errors.
    std::string run(std::string tmpl, int plain = 0, std::string* errors = nullptr) {
        QEngIO* in = QEngIO_Str(tmpl.data(), static_cast<intptr_t>(tmpl.size()));
        StringOut out;
        testing::internal::CaptureStderr();
        QEngMacro* store =
            QEngDspParseMacroWithBackups(nullptr, in, &out.io, plain, 7, tpl_.path().c_str(), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        if (errors) *errors = err;
        // Closed ahead of the null check so that failed calls release the stream as well.
        in->close(in);
        // On failure there is no store to free, and whatever text was already written is
        // discarded.
        if (!store) return "<null>";
        QEngFreeMacro(store);
        return out.text;
    }
    void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    testsupport::TempDir top_, tpl_;
    fs::path saved_cwd_;
};

// Project output ends its lines with a carriage return and a line feed, so "a\n" in an expected
// text becomes "a\r\n".
std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST_F(ProjectFile, ProgramProject) {
    // The MAKE macro holds makefile-style lines from which the other names are derived. TARGET
    // gives WINTARGET, and OBJECTS runs on over the backslash to take in "extra". Each object
    // turns into a .c source whether it ends in .obj, .o or nothing, and both header lists feed
    // the header entries.
    const std::string tmpl =
        "@MAKE\n"
        "TARGET = mytool\n"
        "OBJECTS = main.obj util.o \\\n"
        "\textra\n"
        "HEADERS = a.h\n"
        "QIC_HEADERS= q.h\n"
        "@\n"
        "# Project - Name=\"@CURRENTDIR@\" target @WINTARGET@\n"
        "INC=@INCLUDEDIR@ BIN=@BINDIR@\n"
        "@SOURCEDIR@\n"
        "@HDRSOURCE@\n"
        "@GRPSOURCE@\n"
        "plain line\n";
    const std::string expect = crlf(
        "# Project - Name=\"mylib\" target mytool\n"
        "INC=..\\..\\include BIN=..\\..\\bin\n"
        "# Begin Source File\n\nSOURCE=.\\main.c\n# End Source File\n"
        "# Begin Source File\n\nSOURCE=.\\util.c\n# End Source File\n"
        "# Begin Source File\n\nSOURCE=.\\extra.c\n# End Source File\n"
        "# Begin Source File\n\nSOURCE=.\\a.h\n# End Source File\n"
        "# Begin Source File\n\nSOURCE=.\\q.h\n# End Source File\n"
        "# End Group\n");
    EXPECT_EQ(run(tmpl, 0), expect + "plain line\r\n");
    EXPECT_EQ(run(tmpl, 1), expect);  // plain lines only with the switch 0
}

TEST_F(ProjectFile, LibraryProjectWithGroups) {
    write(tpl_ / "lib.dll.dsp", "LIB @LIBTARGETNAME@ @CAPLIBNAME@ @LIBNAME@\n@OUTNAME@\nBIN=@BINDIR@\n"
                                "@GRPSOURCE@\nplain\n");
    const std::string tmpl = "@MAKE\nLIBNAME = qelib32\n@\n@!include lib.dll.dsp\n";
    std::string errors;
    // Without the file list the project is marked bad.
    EXPECT_EQ(run(tmpl, 1, &errors),
              crlf("*********** Error Bad Project File Written**********\n"
                   " Error required file dsplib.list does not exist\n"
                   "This file contains file list for Win32DLL Project\n"
                   "To make this file, run nmake /f Makefile listObjects\n"));

    write("dsplib.list", "..\\jpeg\\jcapi.o\n..\\jpeg\\jutils.o\n\n..\\zlib\\inflate.o\n");
    fs::create_directories(top_.path() / "src" / "jpeg");
    fs::create_directories(top_.path() / "src" / "zlib");
    write(top_.path() / "src" / "jpeg" / "mk.info", "DSP = jpeg.dsp\n");
    write(top_.path() / "src" / "zlib" / "mk.info", "DSP = zlib.dsp\n");
    // The group number is added to the group name and used again in the Intermediate_Dir, so jpeg1
    // goes with obj1 and zlib2 with obj2. BINDIR is the lib folder for a library, not bin as in
    // ProgramProject. The line "plain" comes from the included template and is copied although the
    // switch is 1.
    EXPECT_EQ(run(tmpl, 1, &errors),
              crlf("LIB qelib32 MYLIB mylib\n"
                   "I386 /out:\"qelib32.dll\"\n"
                   "BIN=..\\..\\lib\n"
                   "\n# Begin Group \"jpeg1\"\n\n# PROP Default_Filter \"\"\n"
                   "\n# Begin Source File\n\nSOURCE=..\\jpeg\\jcapi.c\n# PROP Intermediate_Dir \"obj1\"\n# End Source File"
                   "\n# Begin Source File\n\nSOURCE=..\\jpeg\\jutils.c\n# PROP Intermediate_Dir \"obj1\"\n# End Source File"
                   "\n# End Group"
                   "\n# Begin Group \"zlib2\"\n\n# PROP Default_Filter \"\"\n"
                   "\n# Begin Source File\n\nSOURCE=..\\zlib\\inflate.c\n# PROP Intermediate_Dir \"obj2\"\n# End Source File"
                   "\n# End Group\n"
                   "plain\n"))
        << errors;

    fs::remove(top_.path() / "src" / "zlib" / "mk.info");
    // Unlike a missing file list, a missing mk.info makes the whole call fail. The messages run
    // from the innermost step outwards.
    EXPECT_EQ(run(tmpl, 1, &errors), "<null>");
    const std::string info = "../zlib/mk.info";
    EXPECT_EQ(errors, "__readmkinfofordsp:Error cannot open file " + info + " in subdir to read\n"
                      "__Readdspliblist:Error in __readmkinforfordsp\n"
                      "QEngDspParseMacroWithBackups:Error  in __AddDspMacros procedure \n");
}

TEST_F(ProjectFile, DerivationErrors) {
    std::string errors;
    QEngSetenv("QETOP", "");  // an empty value: without the variable its default is taken
    EXPECT_EQ(run("@M\nx\n@\n", 0, &errors), "<null>");
    EXPECT_EQ(errors, "__getpathloc: Error cannot get TOP envirnomental variable\n"
                      "__AddDspMacros:Error obtaining relative path loc \n"
                      "QEngDspParseMacroWithBackups:Error  in __AddDspMacros procedure \n");
    testsupport::TempDir elsewhere;
    QEngSetenv("QETOP", elsewhere.path().c_str());
    // The current folder does not lie below this QETOP, so no relative path can be derived and the
    // call fails.
    EXPECT_EQ(run("@M\nx\n@\n", 0, &errors), "<null>");
    EXPECT_NE(errors.find(" not branch\noff top-level directory TOP = " + elsewhere.path().string() +
                          " \n"),
              std::string::npos)
        << errors;
    // Upper case in QETOP still finds the folder.
    std::string upper = top_.path().string();
    // The cast keeps bytes above 127 from reaching toupper as negative values, which it does not
    // accept.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    QEngSetenv("QETOP", upper.c_str());
    EXPECT_EQ(run("@M\nx\n@\n@INCLUDEDIR@\n", 0, &errors), "..\\..\\include\r\n") << errors;
}

}  // namespace
