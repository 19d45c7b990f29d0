/*
 * Checks how formats text becomes a linked table of signatures, and how that table names the
 * reader for given content and the writer for a file name. Tests with the fixture start from an
 * empty data folder, so they get the built-in table unless they write their own; the text tests
 * feed the parser directly through streams, including one that reads slowly or fails. Detection is
 * tried on files, streams and exactly sized memory blocks. Lists and names returned by the engine
 * are held in owning pointers, so the sanitizers can report leaks and reads out of bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/fileformats.h"
#include "core/lock.h"
#include "core/memory.h"
#include "qeng_env.h"
#include "qeng_fileformat.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using imgforge::memory_testing::fail_allocation;

namespace {

// Releases a list with a single call to the free function stored in its first entry's head; the
// later entries are not visited here.
struct ListFree {
    void operator()(QEngFileFormatInfo* e) const {
        if (e) e->head.free(&e->head);
    }
};
using List = std::unique_ptr<QEngFileFormatInfo, ListFree>;
using Name = imgforge::engine_ptr<char>;

int count(const QEngFileFormatInfo* e) {
    int n = 0;
    for (; e; e = e->next) ++n;
    return n;
}

// Gives null a text of its own, so that two detection results, matched or not, can be compared
// with one string check.
std::string describe(const QEngFileFormatInfo* e) {
    if (!e) return "(no match)";
    return std::string(e->extension) + ": \"" + e->signature + "\" " + e->reader;
}

// Detection from bytes held in a heap block of exactly their size, so that a
// read past them is caught by the address sanitizer.
List from_exact_buffer(const std::vector<unsigned char>& bytes, std::size_t length,
                       const QEngFileFormatInfo* table) {
    const std::vector<unsigned char> exact(bytes.begin(), bytes.begin() + length);
    return List(QEngGetFileFormatFromBuf(length ? exact.data() : nullptr, length, table));
}

// A table read from text through a memory stream.
List table_from_text(std::string text, int* result = nullptr) {
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    QEngFileFormatInfo* table = nullptr;
    int r = imgforge::read_file_formats(io, &table);
    io->close(io);
    if (result) *result = r;
    return List(table);
}

// A stream over a text that hands out at most step bytes per read and fails
// (-1) once fail_at bytes have been read (never when fail_at is negative).
struct SlowStream {
    QEngIO io{};
    std::string data;
    std::size_t pos = 0, step = 1;
    long fail_at = -1;

    SlowStream(std::string text, std::size_t step_bytes, long fail_after)
        : data(std::move(text)), step(step_bytes), fail_at(fail_after) {
        io.backEnd = this;
        io.close = [](QEngIO*) { return 1; };
        io.read = [](QEngIO* s, void* buffer, int n) -> int {
            auto* self = static_cast<SlowStream*>(s->backEnd);
            // The limit is tested before a read, not within it: with step 7 and fail_at 1 the
            // first read still delivers up to 7 bytes and the second one fails.
            if (self->fail_at >= 0 && self->pos >= static_cast<std::size_t>(self->fail_at))
                return -1;
            // The smallest of the request, the step and what is left. Once the data is used up
            // this is 0, which the caller sees as the end of the stream.
            std::size_t k =
                std::min({static_cast<std::size_t>(n), self->step, self->data.size() - self->pos});
            std::memcpy(buffer, self->data.data() + self->pos, k);
            self->pos += k;
            return static_cast<int>(k);
        };
        io.write = [](QEngIO*, const void*, int) { return 0; };
        io.flush = [](QEngIO*) { return 1; };
        // Seeking always fails, so the parser has to manage with reads alone.
        io.seek = [](QEngIO*, intptr_t, int) -> intptr_t { return -1; };
    }
};

// Engine started (the lock exists), the data path an empty folder of the test's
// own, so the built-in table is read unless a test puts a formats.dot there.
class FileFormats : public ::testing::Test {
protected:
    void SetUp() override {
        imgforge::lock_sections_create();
        imgforge::env_cache_clear();
        // Set in the engine's cache and not in the process environment, so clearing the cache in
        // TearDown is enough to undo it.
        ASSERT_EQ(QEngSetenv("QE_DATA_PATH", data_.path().c_str()), 1);
    }
    void TearDown() override {
        imgforge::run_cleanup_functions();
        imgforge::lock_sections_destroy();
        imgforge::env_cache_clear();
    }
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. On failure
    // the caller gets whatever was read, possibly an empty pointer.
    List read_table() {
        QEngFileFormatInfo* table = nullptr;
        EXPECT_EQ(QEngReadFileFormats(&table), 1);
        return List(table);
    }
    testsupport::TempDir data_;
    testsupport::TempDir work_;
};

TEST(SignatureEscapes, CaseTable) {
    constexpr int any = imgforge::any_byte;
    struct Case {
        const char* what;
        const char* signature;
        std::vector<int> bytes;
    };
    // Up to three octal digits form a byte: \377 is 3*64 + 7*8 + 7 = 255 and \330 is 216. In \1234
    // the 4 is left over as plain text. \400 is 256, of which the low 8 bits are 0. 8 is not an
    // octal digit, so \8 is simply the character.
    const Case cases[] = {
        {"plain text", "GIF", {'G', 'I', 'F'}},
        {"any byte", "\\?A", {any, 'A'}},
        {"backslash", "\\\\", {'\\'}},
        {"newline, return, tab", "\\n\\r\\t", {10, 13, 9}},
        {"octal zero", "\\0", {0}},
        {"three octal digits", "\\377\\330", {255, 216}},
        {"at most three digits", "\\1234", {0123, '4'}},
        {"one digit then a letter", "\\4A", {4, 'A'}},
        {"octal past 255 keeps 8 bits", "\\400", {0}},
        {"other escaped character", "\\8\\q", {'8', 'q'}},
        {"trailing backslash", "a\\", {'a', '\\'}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(imgforge::signature_pattern(c.signature), c.bytes);
    }
}

// The fixture's data folder is empty here, so the row count and the sampled rows describe the
// built-in text and must follow any change to it.
TEST_F(FileFormats, BuiltInTableWhenNoFileIsFound) {
    List table = read_table();
    ASSERT_TRUE(table);
    EXPECT_EQ(count(table.get()), 46);
    EXPECT_STREQ(table->extension, "int");
    struct Row {
        const char* ext;
        int nth;  // 0 = first row of that extension
        int signature_bytes;
        const char* reader;
        int header;
    };
    // signature_bytes counts the bytes matched, not the characters written:
    // \377\330\377\340\?\?JFIF\0 is 4 + 2 + 4 + 1 = 11. Extensions may repeat, so jpg number 2 is
    // the third jpg row, the general one of two bytes.
    const Row rows[] = {
        {"int", 0, 4, "readint", 1}, {"pdf", 0, 7, "readpdf", 0},  {"mrep", 0, 8, "none", 0},
        {"iff", 0, 16, "none", 1},   {"iff", 2, 16, "none", 1},    {"ais", 0, 5, "none", 1},
        {"tga", 0, 9, "none", 1},    {"jpg", 0, 11, "readjpg", 1}, {"jpg", 2, 2, "readjpg", 1},
        {"tif", 0, 4, "readtif", 1}, {"ct", 0, 82, "readct", 1},   {"jp2", 0, 12, "readjp2", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.ext) + " #" + std::to_string(r.nth));
        const QEngFileFormatInfo* e = table.get();
        // seen moves only on a row with the wanted extension and starts at -1, so nth 0 stops at
        // the first such row. If there are too few, e ends as null and the next check reports it.
        for (int seen = -1; e; e = e->next)
            if (std::strcmp(e->extension, r.ext) == 0 && ++seen == r.nth) break;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->signatureLength, r.signature_bytes);
        EXPECT_STREQ(e->reader, r.reader);
        EXPECT_EQ(e->hasHeader, r.header);
    }
    for (const QEngFileFormatInfo* e = table.get(); e; e = e->next)
        EXPECT_STRNE(e->extension, "sim") << "commented-out rows stay out";
}

// Files made by independent tools; each must be named by the row its maker's
// format has.
TEST_F(FileFormats, NamesReaderOfFilesMadeByRealTools) {
    IMGF_REQUIRE_JUDGE("ppmmake");
    IMGF_REQUIRE_JUDGE("pgmmake");
    List table = read_table();
    const std::string dir = work_.path().string();
    // Both input images are made once and shared by the commands below, which run in the same
    // folder.
    ASSERT_EQ(testsupport::run("cd '" + dir +
                               "' && ppmmake red 13 5 > in.ppm && pgmmake 0.5 13 5 > in.pgm"),
              0);
    struct Case {
        const char* what;
        const char* command;  // run in the work folder; writes "out"
        const char* ext;
        const char* signature;  // as the table writes it
        const char* reader;     // null: the format has no reader
    };
    // Signatures are spelled as in the table, with their escapes. The Adobe JPEG has no JFIF
    // header and must fall to the two-byte row. The ILBM rows hold the length as high byte first:
    // \13\272 is 11*256 + 186 = 3002, and \221p is 145*256 + 112 = 37232.
    const Case cases[] = {
        {"PNG by convert", "convert in.ppm png:out", "png", "\\211PNG", "readpng"},
        {"PNG by pnmtopng", "pnmtopng in.ppm > out", "png", "\\211PNG", "readpng"},
        {"JFIF by cjpeg", "cjpeg in.ppm > out", "jpg", "\\377\\330\\377\\340\\?\\?JFIF\\0",
         "readjpg"},
        {"Adobe CMYK JPEG by convert", "convert in.ppm -colorspace CMYK jpg:out", "jpg",
         "\\377\\330", "readjpg"},
        {"big-endian TIFF by tiffcp -B", "pnmtotiff in.ppm > a.tif && tiffcp -B a.tif out", "tif",
         "MM\\0*", "readtif"},
        {"little-endian TIFF by tiffcp -L", "pnmtotiff in.ppm > a.tif && tiffcp -L a.tif out",
         "tif", "II*\\0", "readtif"},
        {"G4 TIFF by convert", "convert in.pgm -monochrome -compress Group4 tif:out", "tif",
         nullptr, "readtif"},
        {"plain PBM", "pbmmake -plain 13 5 > out", "pnm", "P1", "readpnm"},
        {"plain PGM", "pgmmake -plain 0.5 13 5 > out", "pnm", "P2", "readpnm"},
        {"plain PPM", "ppmmake -plain red 13 5 > out", "pnm", "P3", "readpnm"},
        {"raw PBM", "pbmmake 13 5 > out", "pnm", "P4", "readpnm"},
        {"raw PGM by convert", "convert in.ppm -colorspace Gray pgm:out", "pnm", "P5", "readpnm"},
        {"raw PPM", "cp in.ppm out", "pnm", "P6", "readpnm"},
        {"GIF by convert", "convert in.ppm gif:out", "gif", "GIF", "readgif"},
        {"GIF by ppmtogif", "ppmtogif in.ppm > out 2>/dev/null", "gif", "GIF", "readgif"},
        {"BMP by convert", "convert in.ppm bmp:out", "bmp", "BM", "readbmp"},
        {"BMP by ppmtobmp", "ppmtobmp in.ppm > out 2>/dev/null", "bmp", "BM", "readbmp"},
        {"PCX by convert", "convert in.ppm pcx:out", "pcx", "\\012\\005\\001", nullptr},
        {"PCX by ppmtopcx", "ppmtopcx in.ppm > out 2>/dev/null", "pcx", "\\012\\005\\001", nullptr},
        {"PDF by tiff2pdf", "pnmtotiff in.ppm > a.tif && tiff2pdf -o out a.tif", "pdf", "%PDF-1.",
         "readpdf"},
        {"Sun raster by pnmtorast", "pnmtorast in.ppm > out 2>/dev/null", "sunras", "Y\\246j\\225",
         nullptr},
        {"true-colour Targa by convert", "convert in.ppm tga:out", "tga", "\\0\\0\\2\\0\\0\\0\\0",
         nullptr},
        {"grey Targa by convert", "convert in.pgm tga:out", "tga", "\\0\\0\\3\\0\\0\\0\\0",
         nullptr},
        {"run-length Targa by convert", "convert in.ppm -compress RLE tga:out", "tga",
         "\\0\\0\\12\\0\\0\\0\\0", nullptr},
        {"256-entry mapped Targa by convert",
         "convert -size 256x1 gradient:red-blue -type Palette tga:out", "tga",
         "\\0\\1\\1\\0\\0\\0\\1", nullptr},
        {"X bitmap by pbmtoxbm", "pbmmake 13 5 | pbmtoxbm > out", "xbitmap", "#define ", nullptr},
        // The table knows ILBM files by their FORM length too: a one-colour image codes each
        // row in 2 bytes after 52 bytes of chunks, so 1475 and 18590 rows give its lengths.
        {"ILBM of 3002 bytes by ppmtoilbm", "ppmmake red 8 1475 | ppmtoilbm > out", "iff",
         "FORM\\0\\0\\13\\272ILBMBMHD", nullptr},
        {"ILBM of 37232 bytes by ppmtoilbm", "ppmmake red 8 18590 | ppmtoilbm > out", "iff",
         "FORM\\0\\0\\221pILBMBMHD", nullptr},
        {"JPEG 2000 by convert", "convert in.ppm jp2:out", "jp2", nullptr, "readjp2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a maker that fails could be judged by the file of the case before it.
        fs::remove(work_ / "out");
        // The exit status alone is not enough: a pipeline reports only its last command, and a
        // redirection creates "out" even when the tool writes nothing. Hence the tests for
        // existence and size.
        if (testsupport::run("cd '" + dir + "' && (" + c.command + ") 2>/dev/null") != 0 ||
            !fs::exists(work_ / "out") || fs::file_size(work_ / "out") == 0) {
            // Every maker is installed by scripts/install-deps.sh: one that makes nothing
            // is a failure of the set-up, not a case to pass over.
            ADD_FAILURE() << "the maker made no file (tool or coder missing): " << c.command;
            continue;
        }
        const std::string out = (work_ / "out").string();
        List found(QEngGetFileFormatInfo(out.c_str(), table.get()));
        ASSERT_TRUE(found) << "no row matched";
        EXPECT_STREQ(found->extension, c.ext) << describe(found.get());
        if (c.signature) {
            EXPECT_STREQ(found->signature, c.signature);
        }

        // Starts as a non-null marker, so a null afterwards proves that the function wrote the
        // result itself.
        char* reader = reinterpret_cast<char*>(1);
        int r = QEngGetFileFormatReader(table.get(), out.c_str(), &reader);
        Name owned(reader);
        if (c.reader) {
            EXPECT_EQ(r, 1);
            EXPECT_STREQ(reader, c.reader);
        } else {
            // A row may carry "none" as its reader, as the iff and tga rows do. That comes back as
            // 0 and a null pointer, not as the text "none".
            EXPECT_EQ(r, 0);
            EXPECT_EQ(reader, nullptr);
        }

        // Every prefix, held in a block of its own size: long enough prefixes name
        // the same row, shorter ones only rows whose signatures fit, and nothing is
        // read past them.
        const auto bytes = testsupport::read_file(work_ / "out");
        // 100 bytes reach past the 82-byte ct signature, so the prefixes cover lengths on both
        // sides of it.
        const std::size_t longest = std::min<std::size_t>(bytes.size(), 100);
        for (std::size_t n = 0; n <= longest; ++n) {
            List p = from_exact_buffer(bytes, n, table.get());
            // For a JFIF file the matching row needs 11 bytes. From prefix 11 on it must win;
            // prefix 10 can at best match the two-byte JPEG row, whose length is within the
            // prefix.
            if (n >= static_cast<std::size_t>(found->signatureLength)) {
                ASSERT_TRUE(p) << "prefix " << n;
                EXPECT_STREQ(p->signature, found->signature) << "prefix " << n;
                EXPECT_STREQ(p->extension, found->extension) << "prefix " << n;
            } else if (p) {
                EXPECT_LE(p->signatureLength, static_cast<int>(n)) << describe(p.get());
            }
        }
    }
}

TEST_F(FileFormats, NamesReaderOfSampleScans) {
    const fs::path corpus = testsupport::corpus_dir();
    // Sample scans are optional, so their absence skips the test, unlike an absent maker tool
    // above, which is a failure.
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    List table = read_table();
    int seen = 0;
    for (const auto& f : fs::directory_iterator(corpus)) {
        const std::string ext = f.path().extension().string();
        // The file's extension only selects the expected answer; the engine is asked to find the
        // reader from the content. Other kinds of file are passed over.
        const char* want = ext == ".tif" ? "readtif" : ext == ".png" ? "readpng" : nullptr;
        if (!want) continue;
        SCOPED_TRACE(f.path().string());
        char* reader = nullptr;
        EXPECT_EQ(QEngGetFileFormatReader(table.get(), f.path().c_str(), &reader), 1);
        Name owned(reader);
        EXPECT_STREQ(reader, want);
        ++seen;
    }
    // A folder without any usable sample would otherwise pass without having checked anything.
    if (seen == 0) GTEST_SKIP() << "no TIFF or PNG sample";
}

TEST_F(FileFormats, WriterFromExtensionIgnoringCase) {
    List table = read_table();
    struct Case {
        const char* name;
        const char* writer;  // null: no row has the extension
    };
    // The extension follows the last dot of the last path part, so dir.d/file and dir.d\file have
    // none. Names without one get the writer of the int row. Here "none" is returned as text,
    // unlike for readers, and an unknown extension still returns 1 but with a null writer.
    const Case cases[] = {
        {"page.TIF", "writetif"},   {"page.tiff", "writetif"},  {"/a/b/page.JpG", "writejpg"},
        {"photo.jpeg", "writejpg"}, {"a.b.png", "writepng"},    {"noextension", "writeint"},
        {"trailing.", "writeint"},  {"dir.d/file", "writeint"}, {"dir.d\\file", "writeint"},
        {"scan.pcx", "none"},       {"arch.z", "none"},         {"file.unknown", nullptr},
        {"x.pdf", "writepdf"},      {"x.PNM", "writepnm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* writer = reinterpret_cast<char*>(1);
        EXPECT_EQ(QEngGetFileFormatWriter(table.get(), c.name, &writer), 1);
        Name owned(writer);
        if (c.writer)
            EXPECT_STREQ(writer, c.writer);
        else
            EXPECT_EQ(writer, nullptr);
    }
    // A null name gives 0 and clears the result. A null table is treated as one without rows: the
    // call returns 1, with no writer found.
    char* writer = reinterpret_cast<char*>(1);
    EXPECT_EQ(QEngGetFileFormatWriter(table.get(), nullptr, &writer), 0);
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(QEngGetFileFormatWriter(table.get(), "a.tif", nullptr), 0);
    EXPECT_EQ(QEngGetFileFormatWriter(nullptr, "a.tif", &writer), 1);
    EXPECT_EQ(writer, nullptr);
}

TEST_F(FileFormats, FileOnTheDataPathReplacesTheBuiltInTable) {
    // The line holding only a tab is blank but not of length 0, so it is skipped like a comment.
    // The truly empty line ends the table, which is why the row after it must not appear.
    testsupport::write_file(data_ / "formats.dot", [] {
        std::string t =
            "# our own table\n"
            "   # an indented comment\n"
            "\t\n"
            "abc: \"ABC\\?\\101\" readabc writeabc YES trailing words\n"
            "Tif: \"II*\\0\" myreadtif mywritetif no\n"
            "\n"
            "never: \"NEVER\" readnever writenever yes\n";
        return std::vector<unsigned char>(t.begin(), t.end());
    }());
    List table = read_table();
    ASSERT_EQ(count(table.get()), 2) << "a line of length 0 ends the table";
    EXPECT_STREQ(table->extension, "abc");
    EXPECT_STREQ(table->signature, "ABC\\?\\101");
    // Five bytes: A, B, C, any byte, and \101, which is 64 + 1 = 65, the letter A.
    EXPECT_EQ(table->signatureLength, 5);
    EXPECT_STREQ(table->writer, "writeabc");
    // "YES" counts although it is in capitals, and the words after it are ignored.
    EXPECT_EQ(table->hasHeader, 1);
    EXPECT_EQ(table->next->hasHeader, 0);

    struct Case {
        const char* bytes;
        std::size_t size;
        const char* ext;
    };
    // The sizes are explicit because some contents hold zero bytes. A zero byte satisfies \? too,
    // and bytes after the signature do not matter. The PNG bytes must find nothing, since the file
    // replaces the built-in rows instead of adding to them.
    const Case cases[] = {
        {"ABCxA", 5, "abc"}, {"ABC\0A!", 6, "abc"}, {"ABCxB", 5, nullptr},
        {"II*\0", 4, "Tif"}, {"NEVER", 5, nullptr}, {"\211PNG\r\n", 6, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes, c.size));
        std::vector<unsigned char> b(c.bytes, c.bytes + c.size);
        List found = from_exact_buffer(b, b.size(), table.get());
        if (c.ext) {
            ASSERT_TRUE(found);
            EXPECT_STREQ(found->extension, c.ext);
        } else {
            EXPECT_FALSE(found) << describe(found.get());
        }
    }
    char* writer = nullptr;
    // The row is spelled "Tif", so neither side of the comparison is in lower case throughout.
    EXPECT_EQ(QEngGetFileFormatWriter(table.get(), "x.TIF", &writer), 1);
    Name owned(writer);
    EXPECT_STREQ(writer, "mywritetif");
}

TEST(FileFormatText, LineRules) {
    const std::string long_tail(290, 'x');
    // The row text before the filler is 15 characters long, so the filler brings the line to
    // exactly 256.
    const std::string exact_256 = "a: \"A\" r w yes " + std::string(256 - 15, 'y');
    ASSERT_EQ(exact_256.size(), 256u);
    struct Case {
        const char* what;
        std::string text;
        int entries;
    };
    // The overlong line is 15 + 290 characters before its "c:" row, so that row lies past 256;
    // reading the remainder as a fresh line would give 3 entries. The text with a zero byte needs
    // its length, 14 + 1 + 13 + 1 = 29, or std::string would stop at the zero.
    const Case cases[] = {
        {"empty text", "", 0},
        {"comments only", "# one\n  # two\n", 0},
        {"CRLF line ends", "a: \"A\" r w yes\r\nb: \"B\" r w no\r\n", 2},
        {"a line of only a carriage return ends the table",
         "a: \"A\" r w yes\r\n\r\nb: \"B\" r w no\n", 1},
        {"a line of blanks is a comment", "a: \"A\" r w yes\n  \t \nb: \"B\" r w no\n", 2},
        {"last line without a line feed", "a: \"A\" r w yes\nb: \"B\" r w no", 2},
        {"a line of exactly 256 characters", exact_256 + "\nb: \"B\" r w no\n", 2},
        {"the rest of a longer line is dropped",
         "a: \"A\" r w yes " + long_tail + " c: \"C\" r w no\nb: \"B\" r w no\n", 2},
        {"a zero byte ends a line's content",
         std::string("a: \"A\" r w yes\0c: \"C\" r w no\n", 29), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int result = -1;
        List table = table_from_text(c.text, &result);
        // Text that yields no entries is still a success; only the count tells it from a filled
        // table.
        EXPECT_EQ(result, 1);
        EXPECT_EQ(count(table.get()), c.entries);
    }
}

// Fields that a line does not supply become empty texts, not null, so code that walks the table
// can compare them without a check.
TEST(FileFormatText, IncompleteLinesMakeEntriesThatMatchNothing) {
    List table = table_from_text("garbage\nq: \"QQ readq\nr: \"R\"\n");
    ASSERT_EQ(count(table.get()), 3);
    const QEngFileFormatInfo* g = table.get();
    EXPECT_STREQ(g->extension, "garbage");
    EXPECT_STREQ(g->signature, "");
    EXPECT_STREQ(g->reader, "");
    EXPECT_STREQ(g->writer, "");
    EXPECT_EQ(g->hasHeader, 0);
    EXPECT_STREQ(g->next->signature, "") << "no closing quote";
    EXPECT_STREQ(g->next->next->reader, "");
    // Empty signatures must not turn into a catch-all ahead of the real rows.
    std::vector<unsigned char> bytes{'Q', 'Q', 'x'};
    EXPECT_FALSE(from_exact_buffer(bytes, bytes.size(), table.get()));
    bytes = {'R'};
    // The row for R lacks a reader but has a complete signature, so it still takes part in
    // detection.
    List found = from_exact_buffer(bytes, 1, table.get());
    ASSERT_TRUE(found);
    EXPECT_STREQ(found->extension, "r");
}

// One byte per read means that a read shorter than requested must not be taken for the end of a
// line or of the text. The result has to equal the table read from an ordinary memory stream.
TEST(FileFormatText, ReadInOneByteSteps) {
    List whole = table_from_text(QEngGetFormatsFileText());
    SlowStream slow(QEngGetFormatsFileText(), 1, -1);
    QEngFileFormatInfo* table = nullptr;
    ASSERT_EQ(imgforge::read_file_formats(&slow.io, &table), 1);
    List stepped(table);
    // Equal counts are required before the loop, which follows b without a null check while a
    // lasts.
    ASSERT_EQ(count(stepped.get()), count(whole.get()));
    for (auto *a = whole.get(), *b = stepped.get(); a; a = a->next, b = b->next) {
        EXPECT_STREQ(a->signature, b->signature);
        EXPECT_STREQ(a->reader, b->reader);
    }
}

TEST(FileFormatText, ReadErrorFreesWhatWasRead) {
    // The limits hit the very first read, the second one, and points further into the table. With
    // full 7-byte reads, a limit of 200 lets 203 bytes through before the failure.
    for (long fail_at : {0L, 1L, 200L, 1000L}) {
        SCOPED_TRACE(fail_at);
        SlowStream failing(QEngGetFormatsFileText(), 7, fail_at);
        // The marker shows that a failed read sets the table to null instead of leaving the
        // caller's pointer alone.
        QEngFileFormatInfo* table = reinterpret_cast<QEngFileFormatInfo*>(1);
        EXPECT_EQ(imgforge::read_file_formats(&failing.io, &table), 0);
        EXPECT_EQ(table, nullptr);  // the leak checker sees that nothing stays
    }
}

TEST_F(FileFormats, OutOfMemoryKeepsTheEntriesMade) {
    bool complete = false;
    // Moves the failing allocation further along until the whole table of 46 rows is read. The
    // bound of 1000 only keeps the loop finite; the check after it demands that completion was
    // reached.
    for (long n = 1; n < 1000 && !complete; ++n) {
        SCOPED_TRACE(n);
        QEngFileFormatInfo* raw = nullptr;
        fail_allocation(n);
        int r = QEngReadFileFormats(&raw);
        fail_allocation(0);
        List table(raw);
        if (r == 0) {
            EXPECT_EQ(raw, nullptr);
            continue;
        }
        // Success with fewer than 46 rows is accepted: running out of memory part way keeps the
        // rows already made. Only a result of 0 requires a null table.
        EXPECT_EQ(r, 1);
        EXPECT_LE(count(raw), 46);
        complete = count(raw) == 46;
    }
    EXPECT_TRUE(complete);

    List table = read_table();
    const std::vector<unsigned char> gif{'G', 'I', 'F', '8', '9', 'a'};
    for (long n = 1; n < 400; ++n) {
        fail_allocation(n);
        List found = from_exact_buffer(gif, gif.size(), table.get());
        fail_allocation(0);
        if (found) {
            EXPECT_STREQ(found->extension, "gif");
            // The gif row is the 18th of 46, so a copy from there to the end has 46 - 17 = 29
            // rows. The first non-null result must already be that long; a copy cut short by a
            // failed allocation may not be returned.
            EXPECT_EQ(count(found.get()), 29) << "the copy runs to the end of the table";
            break;
        }
    }
}

TEST_F(FileFormats, ShortAndOddStreams) {
    List table = read_table();
    struct Case {
        const char* what;
        std::string bytes;
        const char* ext;  // null: no match
        const char* signature;
    };
    // Strings that contain zero bytes carry an explicit length. The JFIF signature needs 11 bytes,
    // so the 10-byte header falls back to the two-byte JPEG row. CT is recognised by its bytes 81
    // and 82, and Photo CD by text at offset 2048, so each needs a file that reaches that far.
    const Case cases[] = {
        {"empty file", "", nullptr, nullptr},
        {"one byte of a JPEG", "\377", nullptr, nullptr},
        {"II* without its zero byte", "II*", nullptr, nullptr},
        {"II* and a zero byte", std::string("II*\0", 4), "tif", "II*\\0"},
        {"three-byte GIF", "GIF", "gif", "GIF"},
        {"three-byte PNM", "P6\n", "pnm", "P6"},
        {"JFIF header cut before its zero", std::string("\377\330\377\340\0\020JFIF", 10), "jpg",
         "\\377\\330"},
        {"JFIF header", std::string("\377\330\377\340\0\020JFIF\0\1", 13), "jpg",
         "\\377\\330\\377\\340\\?\\?JFIF\\0"},
        {"Exif JPEG", std::string("\377\330\377\341\0\020Exif\0\0", 12), "jpg", "\\377\\330"},
        {"CT needs 82 bytes", std::string(80, 'x') + "C", nullptr, nullptr},
        {"CT", std::string(80, 'x') + "CT", "ct", nullptr},
        {"Photo CD", std::string(2048, '\0') + "PCD_IPI" + std::string(78, 'x'), "pcd", nullptr},
        {"Photo CD cut inside its signature", std::string(2048, '\0') + "PCD_I", nullptr, nullptr},
        {"too short for a Photo CD", std::string(100, '\0'), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = work_ / "in";
        testsupport::write_file(file, std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()));
        List found(QEngGetFileFormatInfo(file.c_str(), table.get()));
        if (!c.ext) {
            EXPECT_FALSE(found) << describe(found.get());
        } else {
            ASSERT_TRUE(found);
            EXPECT_STREQ(found->extension, c.ext);
            if (c.signature) {
                EXPECT_STREQ(found->signature, c.signature);
            }
        }
        // Below 2048 bytes the file form and the memory form must agree, also on finding nothing;
        // describe gives both kinds of result as text.
        if (c.bytes.size() < 2048) {  // the memory form has no Photo CD pass
            std::vector<unsigned char> b(c.bytes.begin(), c.bytes.end());
            List in_memory = from_exact_buffer(b, b.size(), table.get());
            EXPECT_EQ(describe(in_memory.get()), describe(found.get()));
        }
    }
}

// Detection consumes bytes from the stream. Whether or not a row matches, the position must be
// back at 0, so that whoever reads next starts with the first byte.
TEST_F(FileFormats, StreamIsMovedBackToItsStart) {
    List table = read_table();
    // The loop takes each text by value because the memory stream wants a writable buffer.
    for (std::string text : {std::string("GIF89a and more"), std::string("no format here")}) {
        SCOPED_TRACE(text);
        QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
        List found(QEngGetFileFormatInfoFromIO(io, table.get()));
        EXPECT_EQ(static_cast<bool>(found), text[0] == 'G');
        char first = 0;
        EXPECT_EQ(io->read(io, &first, 1), 1);
        EXPECT_EQ(first, text[0]);
        io->close(io);
    }
}

TEST_F(FileFormats, NullArgumentsAndMissingFiles) {
    List table = read_table();
    EXPECT_EQ(QEngReadFileFormats(nullptr), 0);
    EXPECT_EQ(QEngGetFileFormatInfoFromIO(nullptr, table.get()), nullptr);
    EXPECT_EQ(QEngGetFileFormatInfo(nullptr, table.get()), nullptr);
    EXPECT_EQ(QEngGetFileFormatInfo((work_ / "absent").c_str(), table.get()), nullptr);
    // A null buffer finds nothing even when the length claims 4 bytes, so the length is not
    // believed on its own.
    EXPECT_EQ(QEngGetFileFormatFromBuf(nullptr, 4, table.get()), nullptr);
    EXPECT_EQ(QEngGetFileFormatFromBuf(nullptr, 0, table.get()), nullptr);
    EXPECT_EQ(QEngGetFileFormatFromBuf("GIF", 3, nullptr), nullptr);
    // The marker must be replaced by null for a file that cannot be opened, not only for content
    // that no row matches.
    char* reader = reinterpret_cast<char*>(1);
    EXPECT_EQ(QEngGetFileFormatReader(table.get(), (work_ / "absent").c_str(), &reader), 0);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(QEngGetFileFormatReader(table.get(), "x", nullptr), 0);
}

TEST_F(FileFormats, ReturnedListsAreIndependentCopies) {
    List table = read_table();
    List found(QEngGetFileFormatFromBuf("BMxx", 4, table.get()));
    ASSERT_TRUE(found);
    // The second copy is made while its sources are alive and inspected after both are gone; a
    // shared text would then show up as a use after free.
    List again(reinterpret_cast<QEngFileFormatInfo*>(found->head.copy(&found->head)));
    table.reset();  // nothing returned may share the table's texts
    found.reset();
    ASSERT_TRUE(again);
    EXPECT_STREQ(again->extension, "bmp");
    // The returned list is not cut at the match: the row after bmp in the table follows it.
    EXPECT_STREQ(again->next->extension, "jpg");
}

// The header is plain C and the record layout and the exported names are the same seen
// from C: a C99 program builds a table entry by hand and calls the shared library.
TEST(FileFormatsFromC, HeaderAndExportsServeACaller) {
    // CTest gives the build folder in the environment; run by hand, the program knows it.
    const char* bin = std::getenv("IMGF_BINARY_DIR");
    if (bin == nullptr) bin = IMGF_BINARY_DIR;
    IMGF_REQUIRE_JUDGE("cc");
    const fs::path lib = fs::path(bin) / "lib";
    // The program is linked against the shared library, so only exported names can satisfy it.
    ASSERT_TRUE(fs::exists(lib / "libimgforge.so")) << "the shared library is not built";
    testsupport::TempDir dir;
    // The exit codes 2, 3 and 4 tell which step failed. The raw string keeps the backslashes, so
    // the C source sees "AB\\?" and the entry holds AB\?, three bytes. "ABC" fits it and "AB" is
    // one byte short. The entry is built by hand, so a record layout that differs between the two
    // languages would break the calls.
    const std::string program = R"(#include <stdio.h>
#include <string.h>
#include "qeng_fileformat.h"
int main(void) {
    QEngFileFormatInfo entry;
    QEngFileFormatInfo *found;
    char *writer = NULL;
    const char *text = __QEngGetFormatsFile_formats();
    memset(&entry, 0, sizeof entry);
    entry.extension = "abc";
    entry.signature = "AB\\?";
    entry.signatureLength = 3;
    entry.reader = "readabc";
    entry.writer = "writeabc";
    found = QEngGetFileFormatFromBuf("ABC", 3, &entry);
    if (!found || strcmp(found->reader, "readabc") != 0) return 2;
    found->head.free(&found->head);
    if (QEngGetFileFormatFromBuf("AB", 2, &entry) != NULL) return 3;
    if (QEngGetFileFormatWriter(&entry, "x.ABC", &writer) != 1) return 4;
    printf("%s %d\n", writer, text != NULL && strstr(text, "\npng: ") != NULL);
    qeng_internal_free(writer);
    return 0;
}
)";
    std::vector<unsigned char> bytes(program.begin(), program.end());
    testsupport::write_file(dir / "caller.c", bytes);
    const std::string exe = (dir / "caller").string();
    // The library may be built with the sanitizers, whose runtime the program then needs.
    const std::string build =
        "cc -std=c99 -pedantic-errors -Wall -Werror -fsanitize=address,undefined -I'" +
        (testsupport::source_dir() / "imgforge" / "include").string() + "' '" +
        (dir / "caller.c").string() + "' -o '" + exe + "' -L'" + lib.string() +
        "' -limgforge -Wl,-rpath,'" + lib.string() + "' 2>&1";
    std::string out;
    ASSERT_EQ(testsupport::run(build, &out), 0) << out;
    out.clear();
    EXPECT_EQ(testsupport::run("'" + exe + "'", &out), 0);
    // The writer was found for ".ABC" from a row spelled "abc"; the 1 says that the built-in text
    // holds a line starting with "png: ".
    EXPECT_EQ(out, "writeabc 1\n");
}

}  // namespace
