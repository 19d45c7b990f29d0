/*
 * Checks how raw bytes turn into the text forms of PDF strings and names and back, and how
 * rendering intent names map to numbers. The first test creates objects from bytes, compares the
 * text they hold and decodes them again. The second puts ready-made text into an object and only
 * decodes it, and the third converts intents both ways. Each test makes its own document and
 * passes it to the library calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "pdf_fixture.h"

namespace {

using namespace pdftest;

struct Written {
    const char* what;
    // The creator is a function pointer, so one loop serves all three; input goes in through
    // c_str() and must therefore hold no zero byte.
    PDFObject* (*make)(PDFDocument*, const char*);
    std::string input;
    const char* written;
};

TEST(PdfStrings, WrittenFormsAndBack) {
    const Written cases[] = {
        {"parentheses and backslash", PDFCreateString, "a(b)c\\d", "(a\\(b\\)c\\\\d)"},
        {"control characters", PDFCreateString, "\t\n\f\r\x01\x08", "(\\t\\n\\f\\r\\001\\010)"},
        {"byte 0xE9", PDFCreateString, "caf\xE9", "(caf\\351)"},
        {"byte 0x80 unsigned", PDFCreateString, "\x80\xFF", "(\\200\\377)"},
        {"empty string", PDFCreateString, "", "()"},
        {"hex", PDFCreateHexString, "Hi\xFF", "<4869ff>"},
        {"name blank hash 0xE9", PDFCreateName, "a b#\xE9", "/a#20b#23#E9"},
        {"name delimiters", PDFCreateName, "%()/<>[]{}", "/#25#28#29#2F#3C#3E#5B#5D#7B#7D"},
        {"name printable", PDFCreateName, "A-z.0_~!", "/A-z.0_~!"},
        {"empty name", PDFCreateName, "", "/"},
    };
    Doc doc = new_doc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PDFObject* obj = c.make(doc.get(), c.input.c_str());
        ASSERT_NE(obj, nullptr);
        EXPECT_STREQ(obj->u.text, c.written);
        EXPECT_EQ(decoded(doc.get(), obj), c.input);
        PDFFreeObject(doc.get(), obj);
    }
    PDFObject* null_name = PDFCreateName(doc.get(), nullptr);
    EXPECT_STREQ(null_name->u.text, "/");
    PDFFreeObject(doc.get(), null_name);
    // The leading zero shows that the length counts: a C string would end there at once.
    const std::uint8_t bytes[] = {0, 1, 0xAB};
    PDFObject* hex = PDFCreateLenHexString(doc.get(), bytes, 3);
    EXPECT_STREQ(hex->u.text, "<0001ab>");
    PDFFreeObject(doc.get(), hex);
    // A negative length yields null without recording an error, as the next check shows.
    EXPECT_EQ(PDFCreateLenHexString(doc.get(), bytes, -1), nullptr);
    EXPECT_EQ(doc->error.code, 0);
}

// Written forms as a reader finds them in files.
struct ReadCase {
    const char* what;
    int type;
    const char* text;
    std::string bytes;  // "<null>" when decoding fails
};

TEST(PdfStrings, DecodingReadForms) {
    // A lone last hex digit is the high half of its byte: "<414" gives 0x41, then 0x40. Octal 600
    // is 384, less 256 is 0x80. At most three octal digits are taken, so "\0613" is "1" followed
    // by "3".
    const ReadCase cases[] = {
        {"hex word", PDF_OBJ_STRING, "<48656C6C6F>", "Hello"},
        {"hex blanks and lone 7", PDF_OBJ_STRING, "<48 65 6c 6C 6f 7>", "Hello\x70"},
        {"hex unterminated", PDF_OBJ_STRING, "<414", "A@"},
        {"escaped parenthesis", PDF_OBJ_STRING, "(\\()", "("},
        {"balanced pair", PDF_OBJ_STRING, "(a(b)c)", "a(b)c"},
        {"unterminated literal", PDF_OBJ_STRING, "(abc", "abc"},
        {"octal of 1 to 3 digits", PDF_OBJ_STRING, "(\\7\\53\\351\\0613)", "\x07+\xE9" "13"},
        {"octal modulo 256", PDF_OBJ_STRING, "(\\600)", "\x80"},
        {"backspace and others", PDF_OBJ_STRING, "(\\b\\q\\\\)", "\bq\\"},
        {"line continuation", PDF_OBJ_STRING, "(ab\\\ncd\\\r\nef\\\rg)", "abcdefg"},
        {"too short", PDF_OBJ_STRING, "(", "<null>"},
        {"neither form", PDF_OBJ_STRING, "xyz", "<null>"},
        {"name escapes either case", PDF_OBJ_NAME, "/A#42#6a", "ABj"},
        {"name lone hash digit", PDF_OBJ_NAME, "/A#4", "<null>"},
        {"name hash at end", PDF_OBJ_NAME, "/A#", "<null>"},
        {"other type", PDF_OBJ_INTEGER, "(x)", "<null>"},
    };
    Doc doc = new_doc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PDFObject obj{};
        PDFSetObjectDefaults(doc.get(), &obj);
        obj.type = c.type;
        // The object is on the stack and borrows a literal, so it must not go to PDFFreeObject.
        obj.u.text = const_cast<char*>(c.text);
        EXPECT_EQ(decoded(doc.get(), &obj), c.bytes);
    }
    EXPECT_EQ(PDFStringToCString(doc.get(), nullptr), nullptr);
}

TEST(PdfStrings, Intents) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    EXPECT_EQ(PDFCStringToIntent(d, "saturation"), 2);
    EXPECT_EQ(PDFCStringToIntent(d, "RELATIVECOLORIMETRIC"), 1);
    EXPECT_EQ(PDFCStringToIntent(d, "AbsoluteColorimetric"), 0);
    EXPECT_EQ(PDFCStringToIntent(d, "Perceptual"), 3);
    // Unknown names and null both give 3, the number of Perceptual.
    EXPECT_EQ(PDFCStringToIntent(d, "Vivid"), 3);
    EXPECT_EQ(PDFCStringToIntent(d, nullptr), 3);
    EXPECT_STREQ(PDFIntentToCString(d, 2, "x"), "Saturation");
    EXPECT_STREQ(PDFIntentToCString(d, 3, "x"), "Perceptual");
    const char* fallback = "fallback";
    // Compares addresses: the caller's own fallback pointer comes back.
    EXPECT_EQ(PDFIntentToCString(d, 7, fallback), fallback);
}

}  // namespace
