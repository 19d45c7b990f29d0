/*
 * Exercises the in-memory object model of the PDF library: direct values, the table of numbered
 * objects, arrays, object lists, copies and the version setting. Each test gets its own document
 * handle, so the table, the recorded error and the version start fresh. Objects are created direct
 * and belong to whoever made them until a container accepts them. Numbered ones belong to the
 * table, and containers merely refer to them. The cleanup in each test follows that split, which
 * lets a leak checker catch a change of ownership.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "pdf_fixture.h"

namespace {

using namespace pdftest;

// Makes one object per constructor and checks the head they share: number and generation are both
// -1 until an object becomes indirect. The later checks pick cases by position (0, 1 and 6), so
// new rows belong at the end of the table.
TEST(PdfObjects, ValuesAndHeadDefaults) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    struct Case {
        const char* what;
        PDFObject* obj;
        int type;
    };
    const Case cases[] = {
        {"bool 1", PDFCreateBool(d, 1), PDF_OBJ_BOOLEAN},
        {"bool 2 is false", PDFCreateBool(d, 2), PDF_OBJ_BOOLEAN},
        {"integer", PDFCreateInteger(d, -7), PDF_OBJ_INTEGER},
        {"real", PDFCreateReal(d, 2.5), PDF_OBJ_REAL},
        {"null", PDFCreateNull(d), PDF_OBJ_NULL},
        {"generic", PDFCreateGeneric(d), PDF_OBJ_GENERIC},
        {"stream", PDFCreateStream(d), PDF_OBJ_STREAM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.obj, nullptr);
        EXPECT_EQ(c.obj->type, c.type);
        EXPECT_EQ(c.obj->objNum, -1);
        EXPECT_EQ(c.obj->generation, -1);
        EXPECT_EQ(c.obj->attached, nullptr);
    }
    EXPECT_EQ(cases[0].obj->u.boolean, 1);
    // 2 is stored as 0, so the constructor does not take every nonzero value as true.
    EXPECT_EQ(cases[1].obj->u.boolean, 0);
    // A new stream comes with a dictionary that already holds /Length 0.
    EXPECT_EQ(PDFGetDictEntry(d, cases[6].obj->u.stream.dict, "Length")->u.integer, 0);
    for (const auto& c : cases) PDFFreeObject(d, c.obj);
}

TEST(PdfTable, NumbersAndGrowth) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    ASSERT_EQ(d->table->capacity, 16);
    for (int i = 1; i <= 16; ++i) {
        PDFObject* obj = PDFCreateInteger(d, i);
        ASSERT_EQ(PDFMakeObjectIndirect(d, obj), 1);
        EXPECT_EQ(obj->objNum, i);
        EXPECT_EQ(obj->generation, 0);
        // Slot 0 is never handed out, so number 16 needs a seventeenth slot: the table grows from
        // 16 to 16 * 3 / 2 = 24 on the last round.
        EXPECT_EQ(d->table->capacity, i < 16 ? 16 : 24) << "object " << i;
    }
    EXPECT_EQ(d->table->count, 17);
    // The generation does not take part in the lookup: asking for generation 5 finds the object
    // entered with generation 0.
    EXPECT_EQ(*PDFFindIndirectObject(d, 16, 0), PDFLoadObject(d, *PDFFindIndirectObject(d, 16, 5)));
    // Number 0 and the first number past the end both give null, not a pointer to an empty slot.
    EXPECT_EQ(PDFFindIndirectObject(d, 0, 0), nullptr);
    EXPECT_EQ(PDFFindIndirectObject(d, 17, 0), nullptr);
    // Entering under a far number grows to 3/2 of it.
    PDFObject* far = PDFCreateNull(d);
    // Numbered by hand, because PDFAddObjToTable enters an object under the number it already
    // carries, while PDFMakeObjectIndirect picks one.
    far->objNum = 100;
    far->generation = 0;
    ASSERT_EQ(PDFAddObjToTable(d, d->table, far), 1);
    EXPECT_EQ(d->table->capacity, 150);
    EXPECT_EQ(d->table->count, 101);
    PDFObject* again = PDFCreateNull(d);
    EXPECT_EQ(PDFMakeObjectIndirect(d, again), 1);
    // The next number comes from the count, 101, and not from the unused gap between 17 and 99.
    EXPECT_EQ(again->objNum, 101);
    EXPECT_EQ(PDFMakeObjectIndirect(d, again), 0);
    EXPECT_EQ(error_of(d), (Error{6, "pdf", "Object is already indirect"}));
}

// A reader installed on the handle loads placeholders on first use; every reference,
// through any container, sees the loaded object.
PDFObject* fake_read(PDFDocument* doc, intptr_t offset) {
    // The offset becomes the value, so the test can tell that the placeholder's own fileOffset
    // reached the reader.
    PDFObject* obj = PDFCreateInteger(doc, int32_t(offset));
    obj->objNum = 99;  // the table keeps the number it was asked under
    obj->generation = 0;
    return obj;
}

TEST(PdfTable, PlaceholdersLoadOnceForEveryReference) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    d->readIndirect = fake_read;
    PDFObject* placeholder = PDFCreateGeneric(d);
    placeholder->objNum = 3;
    placeholder->generation = 0;
    placeholder->fileOffset = 1234;
    ASSERT_EQ(PDFAddObjToTable(d, d->table, placeholder), 1);
    PDFObject* dict = PDFCreateDict(d);
    PDFObject* array = PDFCreateArray(d);
    // Both containers take the placeholder before anything is loaded, so each must find the loaded
    // object by itself later.
    ASSERT_EQ(PDFAddDictEntry(d, dict, "Ref", placeholder), 1);
    ASSERT_EQ(PDFAddArrayObject(d, array, placeholder), 1);
    // This first access runs the reader. The number checked below is 3, not the 99 the reader set.
    PDFObject* loaded = PDFGetDictEntry(d, dict, "Ref");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->type, PDF_OBJ_INTEGER);
    EXPECT_EQ(loaded->u.integer, 1234);
    EXPECT_EQ(loaded->objNum, 3);
    EXPECT_EQ(loaded->loaded, 1);
    EXPECT_EQ(PDFGetArrayObject(d, array, 0), loaded);
    EXPECT_EQ(*PDFFindIndirectObject(d, 3, 0), loaded);
    // Freeing containers leaves the indirect object in the table, still usable.
    PDFFreeObject(d, dict);
    PDFFreeObject(d, array);
    EXPECT_EQ((*PDFFindIndirectObject(d, 3, 0))->u.integer, 1234);
}

TEST(PdfArray, EdgesAndErrors) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    const int32_t values[] = {4, 5, 6};
    PDFObject* array = PDFCreateIntegerArray(d, values, 3);
    ASSERT_EQ(PDFGetArrayLength(d, array), 3);
    EXPECT_EQ(PDFGetArrayLength(d, nullptr), -1);
    // Reading outside the array gives null and records no error, as the error code check further
    // down confirms. Replacing an entry outside it does record one.
    EXPECT_EQ(PDFGetArrayObject(d, array, 3), nullptr);
    EXPECT_EQ(PDFGetArrayObject(d, array, -1), nullptr);
    // The array goes from 4 5 6 to 3 4 5 6, and then index 1, the 4, becomes 0.5.
    ASSERT_EQ(PDFAddArrayObjectFront(d, array, PDFCreateInteger(d, 3)), 1);
    ASSERT_EQ(PDFModifyArrayObject(d, array, 1, PDFCreateReal(d, 0.5)), 1);
    std::vector<double> seen;
    // The cursor belongs to the caller: the first call sets it and each following call moves it
    // on, until null ends the loop.
    PDFArrayNode* at = nullptr;
    for (PDFObject* v = PDFGetFirstArrayEntry(d, array, &at); v; v = PDFGetNextArrayEntry(d, array, &at))
        seen.push_back(v->type == PDF_OBJ_REAL ? v->u.real : v->u.integer);
    EXPECT_EQ(seen, (std::vector<double>{3, 0.5, 5, 6}));
    EXPECT_EQ(PDFModifyArrayObject(d, array, 0, nullptr), 0);
    EXPECT_EQ(error_of(d).code, 0);

    // The first error stays, whatever follows.
    PDFObject* stray = PDFCreateNull(d);
    PDFObject* lost = PDFCreateNull(d);
    lost->objNum = 7;  // numbered, but not in the table
    lost->generation = 0;
    // Four entries give the indices 0 to 3, so 4 is the first one outside.
    EXPECT_EQ(PDFModifyArrayObject(d, array, 4, stray), 0);
    const Error first{6, "pdf_array", "Index out of bounds"};
    EXPECT_EQ(error_of(d), first);
    // The source line is kept as well, since a later error with the same code and text would
    // otherwise go unnoticed.
    const int32_t line = d->error.line;
    EXPECT_EQ(PDFAddArrayObject(d, array, lost), 0);
    EXPECT_EQ(PDFModifyArrayObject(d, array, 0, lost), 0);
    EXPECT_EQ(error_of(d), first);
    EXPECT_EQ(d->error.line, line);
    // The first handle can no longer show another error, so each of the two remaining messages
    // needs a fresh one.
    Doc other = new_doc();
    EXPECT_EQ(PDFAddArrayObject(other.get(), array, lost), 0);
    EXPECT_EQ(error_of(other.get()),
              (Error{6, "pdf_array", "Corrupt data structure -- Indirect object found not in table"}));
    Doc third = new_doc();
    EXPECT_EQ(PDFModifyArrayObject(third.get(), array, 0, lost), 0);
    EXPECT_EQ(error_of(third.get()),
              (Error{6, "pdf_array", "Corrupt data structures -- Indirect object not found in table"}));
    // A refused object stays with the caller, so both must be freed here.
    PDFFreeObject(d, stray);
    PDFFreeObject(d, lost);
    PDFFreeObject(d, array);
    PDFObject* rect = PDFCreateRectangle(d, 0, 0, 612, 792);
    EXPECT_EQ(PDFGetArrayObject(d, rect, 3)->u.integer, 792);
    PDFFreeObject(d, rect);
}

TEST(PdfList, DuplicatesPlaceholdersAndFreeing) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    PDFObjectList* list = PDFCreateObjectList(d);
    EXPECT_EQ(PDFGetNumOfObjects(d, list), 0);
    PDFObject* a = PDFCreateNull(d);
    PDFObject* b = PDFCreateNull(d);
    // The list tells objects apart by number and generation, not by address, which is why two
    // direct objects collide below.
    EXPECT_EQ(PDFAddObjToList(d, list, a), 1);
    EXPECT_EQ(PDFAddObjToList(d, list, b), -1);  // both direct: -1, -1
    PDFObject* placeholder = PDFCreateGeneric(d);
    placeholder->objNum = 5;
    placeholder->generation = 0;
    EXPECT_EQ(PDFAddObjToList(d, list, placeholder), 1);
    PDFObject* page = PDFCreateDict(d);
    ASSERT_EQ(PDFMakeObjectIndirect(d, page), 1);
    page->objNum = 5;  // stands in for the object read for number 5
    // The page takes the placeholder's place, so the count is 2 (a and the page) and not 3.
    EXPECT_EQ(PDFAddObjToList(d, list, page), 1);  // frees the placeholder
    EXPECT_EQ(PDFAddObjToList(d, list, page), -1);
    EXPECT_EQ(PDFGetNumOfObjects(d, list), 2);
    // The table holds the page under number 1, so the borrowed number is undone before the list is
    // freed.
    page->objNum = 1;
    // The table's objects stay with the table; the direct one goes with the list.
    PDFFreeObjectList(d, list);
    EXPECT_EQ(*PDFFindIndirectObject(d, 1, 0), page);
    // The list refused b, so b is still the test's to free.
    PDFFreeObject(d, b);

    PDFObject* dict = PDFCreateDict(d);
    PDFAddDictEntry(d, dict, "A", PDFCreateInteger(d, 1));
    PDFAddDictEntry(d, dict, "P", page);
    // With a null list the call makes a new one.
    PDFObjectList* values = PDFAddDictValuesToObjectList(d, nullptr, dict);
    EXPECT_EQ(PDFGetNumOfObjects(d, values), 2);
    // The values still belong to the dictionary, so only the list itself may go.
    PDFFreeListPreserveObjects(d, values);
    PDFAddDictEntry(d, dict, "B", PDFCreateInteger(d, 2));  // a second direct value
    // Both integers are direct and count as duplicates, which fails the whole call instead of
    // skipping one value.
    EXPECT_EQ(PDFAddDictValuesToObjectList(d, nullptr, dict), nullptr);
    PDFFreeObject(d, dict);
}

// Copies keep indirect values as references, in dictionaries as in arrays, so a cycle
// through references ends and a copied /Resources keeps its streams.
TEST(PdfCopy, DirectDeepIndirectByReference) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    PDFObject* self = PDFCreateDict(d);
    ASSERT_EQ(PDFMakeObjectIndirect(d, self), 1);
    ASSERT_EQ(PDFAddDictEntry(d, self, "Self", self), 1);
    PDFObject* stream = PDFCreateStream(d);
    QEngSBAppend(stream->u.stream.data, "abc", 3);
    ASSERT_EQ(PDFMakeObjectIndirect(d, stream), 1);
    // A direct array holding one direct and one indirect value shows both rules one level down.
    PDFObject* inner = PDFCreateArray(d);
    PDFAddArrayObject(d, inner, PDFCreateString(d, "x"));
    PDFAddArrayObject(d, inner, stream);
    ASSERT_EQ(PDFAddDictEntry(d, self, "Inner", inner), 1);
    ASSERT_EQ(PDFAddDictEntry(d, self, "Img", stream), 1);

    PDFObject* copy = PDFCopyObject(d, self);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->objNum, -1);
    EXPECT_EQ(PDFGetDictEntry(d, copy, "Self"), self);
    EXPECT_EQ(PDFGetDictEntry(d, copy, "Img"), stream);
    PDFObject* inner_copy = PDFGetDictEntry(d, copy, "Inner");
    EXPECT_NE(inner_copy, inner);
    EXPECT_EQ(decoded(d, PDFGetArrayObject(d, inner_copy, 0)), "x");
    EXPECT_EQ(PDFGetArrayObject(d, inner_copy, 1), stream);
    PDFFreeObject(d, copy);

    PDFObject* stream_copy = PDFCopyObject(d, stream);
    // Zeroed and one byte longer than the data, so the three bytes read end in a terminator.
    char bytes[4] = {};
    EXPECT_EQ(QEngSBRead(stream_copy->u.stream.data, bytes, 4), 3);
    EXPECT_STREQ(bytes, "abc");
    EXPECT_EQ(QEngSBBytesAvailable(stream->u.stream.data), 3);  // the source keeps its bytes
    // The bytes went straight into the buffer, so /Length was still 0, and copying does not work
    // it out.
    EXPECT_EQ(PDFGetDictEntry(d, stream_copy->u.stream.dict, "Length")->u.integer, 0);
    PDFFreeObject(d, stream_copy);
}

// Each allocation of building and copying a structure may fail: the result is the memory
// code, and nothing leaks (LeakSanitizer checks at exit).
TEST(PdfObjects, EveryAllocationFailureIsReported) {
    // Round n lets n - 1 allocations succeed and fails the next. The walk ends with the first n
    // beyond what the work needs, and the bound stops a walk that never succeeds.
    for (long n = 1; n < 2000; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        Doc doc = new_doc();
        PDFDocument* d = doc.get();
        PDFObject* dict = PDFCreateDict(d);
        PDFObject* shared = PDFCreateInteger(d, 1);
        ASSERT_EQ(PDFMakeObjectIndirect(d, shared), 1);
        ASSERT_EQ(PDFAddDictEntry(d, dict, "Text", PDFCreateString(d, "value")), 1);
        // Armed after the setup, so the assertions above cannot be hit by the planned failure.
        imgforge::memory_testing::fail_allocation(n);
        bool ok = dict != nullptr;
        for (int i = 0; ok && i < 20; ++i) {
            // Every third value is an empty array, so containers get their share of failures too.
            PDFObject* v = i % 3 ? PDFCreateInteger(d, i) : PDFCreateRealArray(d, nullptr, 0);
            ok = v != nullptr && PDFAddDictEntry(d, dict, ("K" + std::to_string(i)).c_str(), v);
            // A value that was not entered is still owned here. It may also be null, when its
            // creation was what failed.
            if (!ok) PDFFreeObject(d, v);
        }
        ok = ok && PDFAddDictEntry(d, dict, "Shared", shared);
        PDFObject* copy = ok ? PDFCopyObject(d, dict) : nullptr;
        // Disarmed before the checks and the cleanup, so the planned failure cannot strike there.
        imgforge::memory_testing::fail_allocation(0);
        if (copy != nullptr) {
            EXPECT_EQ(d->error.code, 0);
            PDFFreeObject(d, copy);
            PDFFreeObject(d, dict);
            return;  // every allocation has been failed once
        }
        EXPECT_EQ(d->error.code, 1);
        EXPECT_EQ(d->error.message, nullptr);
        PDFFreeObject(d, dict);
    }
    FAIL() << "the walk did not reach a success";
}

// Versions are given as ten times the number, so 14 means 1.4. In a document being written 12 and
// 16 are refused, and a version may be lowered again, as from 15 to 14.
TEST(PdfHandle, Version) {
    Doc doc = new_doc();
    EXPECT_EQ(PDFSetVersion(doc.get(), 14), 0);  // reading
    doc->mode = 1;
    EXPECT_EQ(PDFSetVersion(doc.get(), 12), 0);
    EXPECT_EQ(PDFSetVersion(doc.get(), 16), 0);
    EXPECT_EQ(PDFSetVersion(doc.get(), 15), 1);
    EXPECT_EQ(PDFSetVersion(doc.get(), 14), 1);
    EXPECT_EQ(PDFGetVersion(doc.get()), 14);
}

}  // namespace
