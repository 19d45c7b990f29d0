/*
 * Tests the PDF dictionary as a hash table that also remembers insertion order. Lookups go through
 * the slots and walks through the entry chain, and both are checked against a std::map and a list
 * of keys after removals. Other tests pin the capacities at which the table grows, the handling of
 * duplicate and absent keys, and the hash and home slot, which a Python script computes
 * separately. Some tests read the dictionary's count, capacity and slots directly, so they depend
 * on its layout as well as on its functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "testsupport.h"

namespace {

using namespace pdftest;

// 7919 and 1000 share no factor, so the first 1000 indices give distinct keys in a scattered
// order: 0, 1 and 2 give Key0, Key919 and Key838.
std::string key_name(int i) { return "Key" + std::to_string(i * 7919 % 1000); }

// Every key of the model is found with its value, and the walk yields the model's keys in
// insertion order.
void expect_matches(PDFDocument* doc, PDFObject* dict, const std::map<std::string, int>& model,
                    const std::vector<std::string>& order) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller has to
    // look at HasFailure itself.
    for (const auto& [key, value] : model) {
        PDFObject* v = PDFGetDictEntry(doc, dict, key.c_str());
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(v->u.integer, value) << key;
    }
    std::vector<std::string> walked;
    PDFDictEntry* at = nullptr;
    for (PDFObject* v = PDFGetFirstDictEntry(doc, dict, &at); v != nullptr;
         v = PDFGetNextDictEntry(doc, dict, &at))
        walked.push_back(decoded(doc, PDFGetCurrentDictKey(doc, dict, &at)));
    std::vector<std::string> expected;
    // The order list keeps removed keys; filtering it by the model gives the survivors in their
    // original order.
    for (const auto& k : order)
        if (model.count(k)) expected.push_back(k);
    EXPECT_EQ(walked, expected);
    // The count also catches an entry that was taken off the walk but is still counted.
    EXPECT_EQ(dict->u.dict.count, model.size());
}

TEST(PdfDict, GrowsAtThe17thAnd25thKey) {
    Doc doc = new_doc();
    PDFObject* dict = PDFCreateDict(doc.get());
    ASSERT_EQ(dict->u.dict.capacity, 32u);
    // Pairs of key count and capacity. The table grows by half when a key is added while it is
    // already half full: 16 keys fit in 32, the 17th makes it 48, the 25th 72 and the 37th 108.
    const std::pair<int, unsigned> expected[] = {{16, 32}, {17, 48}, {24, 48}, {25, 72}, {36, 72}, {37, 108}};
    int added = 0;
    for (auto [keys, capacity] : expected) {
        while (added < keys) {
            ASSERT_EQ(PDFAddDictEntry(doc.get(), dict, key_name(added).c_str(),
                                      PDFCreateInteger(doc.get(), added)), 1);
            ++added;
        }
        EXPECT_EQ(dict->u.dict.capacity, capacity) << keys << " keys";
    }
    // By now the table has grown three times, so this shows that each growth put the earlier keys
    // where lookups find them.
    for (int i = 0; i < added; ++i) {
        PDFObject* v = PDFGetDictEntry(doc.get(), dict, key_name(i).c_str());
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->u.integer, i);
    }
    PDFFreeObject(doc.get(), dict);
}

// Removal re-packs the probe chains; removing in many orders from a table whose keys
// collide catches a key stranded behind an emptied slot.
TEST(PdfDict, RemovalsInRandomOrdersKeepKeysAndOrder) {
    // One generator serves all rounds, so each round gets its own keys and removal order.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Doc doc = new_doc();
        PDFObject* dict = PDFCreateDict(doc.get());
        std::map<std::string, int> model;
        std::vector<std::string> order;
        for (int i = 0; i < 40; ++i) {
            // Short keys from a small alphabet: many share home slots.
            std::string key = std::string(1, char('A' + rng() % 6)) + char('a' + rng() % 6) +
                              std::to_string(i);
            // The index at the end keeps the keys unique, which the model needs: a map holds one
            // value per key, while the dictionary accepts duplicates.
            ASSERT_EQ(PDFAddDictEntry(doc.get(), dict, key.c_str(), PDFCreateInteger(doc.get(), i)), 1);
            model[key] = i;
            order.push_back(key);
        }
        std::vector<std::string> removal = order;
        std::shuffle(removal.begin(), removal.end(), rng);
        for (const auto& key : removal) {
            // A null value removes the key.
            ASSERT_EQ(PDFModifyDictEntry(doc.get(), dict, key.c_str(), nullptr), 1);
            model.erase(key);
            EXPECT_EQ(PDFGetDictEntry(doc.get(), dict, key.c_str()), nullptr) << key;
            expect_matches(doc.get(), dict, model, order);
            // Stops at the first bad removal, since later checks on a damaged table would only
            // repeat the failure.
            if (HasFailure()) return;
        }
        PDFFreeObject(doc.get(), dict);
    }
}

TEST(PdfDict, DuplicatesReplaceAndAbsentKeys) {
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    PDFObject* dict = PDFCreateDict(d);
    ASSERT_EQ(PDFAddDictEntry(d, dict, "Dup", PDFCreateInteger(d, 1)), 1);
    // Adding doesn't look for an existing key, so both entries stay and the count is 2.
    ASSERT_EQ(PDFAddDictEntry(d, dict, "Dup", PDFCreateInteger(d, 2)), 1);
    EXPECT_EQ(dict->u.dict.count, 2u);
    EXPECT_EQ(PDFGetDictEntry(d, dict, "Dup")->u.integer, 1);  // first reached by probing
    int walked = 0;
    PDFDictEntry* at = nullptr;
    // The values were added as 1 and 2, so comparing with the running count checks the order of
    // the duplicates too.
    for (PDFObject* v = PDFGetFirstDictEntry(d, dict, &at); v; v = PDFGetNextDictEntry(d, dict, &at))
        EXPECT_EQ(v->u.integer, ++walked);
    EXPECT_EQ(walked, 2);
    EXPECT_EQ(PDFGetNextDictEntry(d, dict, &at), nullptr);  // the end stays the end

    // Removing an absent key counts as success and changes nothing.
    EXPECT_EQ(PDFModifyDictEntry(d, dict, "Absent", nullptr), 1);
    EXPECT_EQ(dict->u.dict.count, 2u);
    EXPECT_EQ(PDFModifyDictEntry(d, dict, "Dup", PDFCreateInteger(d, 5)), 1);
    EXPECT_EQ(PDFGetDictEntry(d, dict, "Dup")->u.integer, 5);
    EXPECT_EQ(PDFModifyDictEntry(d, dict, "New", PDFCreateName(d, "X")), 1);
    EXPECT_EQ(decoded(d, PDFGetDictEntry(d, dict, "New")), "X");
    PDFObject* same = PDFGetDictEntry(d, dict, "New");
    // Storing the value a key already has must keep that object alive; freeing the old value first
    // would leave the entry pointing at freed memory.
    EXPECT_EQ(PDFModifyDictEntry(d, dict, "New", same), 1);
    EXPECT_EQ(PDFGetDictEntry(d, dict, "New"), same);
    EXPECT_EQ(error_of(d).code, 0);
    PDFFreeObject(d, dict);
}

TEST(PdfDict, HashAndHomeSlotsMatchAModelOfTheFormula) {
    const std::vector<std::string> keys = {"Type", "Length", "Filter", "DecodeParms", "A",
                                           "ColorSpace", "\xC3\xA9t\xC3\xA9", "~#()", "Z"};
    for (unsigned cap : {32u, 48u, 72u}) {
        std::string command = testsupport::python() + " " +
                              (testsupport::source_dir() / "tests/imgforge/pdf/filter_peers.py").string() +
                              " hash " + std::to_string(cap);
        for (const auto& k : keys) {
            std::ostringstream hex;
            // Two hex digits per byte let keys with shell characters or non-ASCII bytes pass
            // through the command line unquoted. The unsigned char keeps bytes such as C3 from
            // turning negative.
            for (unsigned char c : k) hex << std::hex << (c >> 4) << (c & 15);
            command += " " + hex.str();
        }
        std::string out;
        ASSERT_EQ(testsupport::run(command, &out), 0);
        std::istringstream lines(out);
        for (const auto& k : keys) {
            std::uint64_t hash = 0, home = 0;
            // The script prints one pair of hash and home slot per key, in the order the keys were
            // given.
            ASSERT_TRUE(lines >> hash >> home) << k;
            EXPECT_EQ(PDFHashKey(k.c_str()), hash) << k;
            // The only key of a dictionary sits in its home slot.
            Doc doc = new_doc();
            PDFObject* dict = PDFCreateDict(doc.get());
            // Padding is the way to reach a larger capacity: 17 keys for 48, 25 for 72. The count
            // in the name makes each one distinct.
            while (dict->u.dict.capacity < cap) {
                PDFAddDictEntry(doc.get(), dict, ("pad" + std::to_string(dict->u.dict.count)).c_str(),
                                PDFCreateNull(doc.get()));
                if (dict->u.dict.capacity == cap) break;
            }
            ASSERT_EQ(dict->u.dict.capacity, cap);
            // Remove the padding so the key has no collisions.
            while (dict->u.dict.first != nullptr) {
                // The name is copied out before the removal, which takes away the entry it comes
                // from.
                std::string pad = decoded(doc.get(), dict->u.dict.first->key);
                PDFModifyDictEntry(doc.get(), dict, pad.c_str(), nullptr);
            }
            PDFAddDictEntry(doc.get(), dict, k.c_str(), PDFCreateNull(doc.get()));
            // The home slot was computed for cap, so this relies on the table keeping its capacity
            // while the padding is removed.
            ASSERT_NE(dict->u.dict.slots[home], nullptr) << k << " cap " << cap;
            EXPECT_EQ(dict->u.dict.slots[home]->hash, hash);
            PDFFreeObject(doc.get(), dict);
        }
    }
}

}  // namespace
