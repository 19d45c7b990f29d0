// maps run by name through the operation test kit, with stand-ins of the quantisers and of
// "trc" (tests/imgforge/flow/standins.h): combined, compacted, reduced and sorted maps and
// the rewritten indices against the NumPy model in maps_model.py, in every feed; pixels
// keep their colours; lattice maps saved back under their names; "attach:" texts and
// failures; the arguments the stand-ins get; the failures of the quantisers and of trc; the
// refusals; every allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// An 8-bit mapped image whose map is "values" rows (or a lattice name).
struct Mapped {
    // Starts zeroed and is rebuilt by the constructor. The parameter chain in h.rest belongs to
    // this object, so tests that add parameters store the returned chain back into h.rest, and the
    // destructor frees whatever is there last.
    QEngGenericHeader h{};
    // Give either values or a lattice name. The photometry marks the image as mapped even when the
    // named map cannot be loaded, which Refusals relies on.
    Mapped(unsigned width, unsigned lines, const std::vector<int>& values, int channels, const char* lattice = nullptr,
           int photometry = QENG_COLOR_BUILD_MAP) {
        h = optest::raster(8, 1, width, lines, QENG_INTERLEAVE_SCANLINE);
        h.photometry = photometry;
        if (lattice != nullptr) h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "map", lattice);
        // An empty list writes no "values" parameter at all, so a lattice image carries its map by
        // name alone.
        if (!values.empty())
            h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()), channels);
    }
    ~Mapped() { QEHdrFree(h.rest); }
    // A copy would hold the same h.rest and free it twice, hence lists of images hold them through
    // unique_ptr.
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    // The pointer refers into this object, so the Mapped must outlive each run that takes it as an
    // input.
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// Repeatable pseudo-random map, laid out entry by entry: channel c of entry e is at e * channels +
// c. The same seed gives the same map on each run. levels must lie between 2 and 256: 1 would
// divide by zero, and anything larger makes the step 0 and the whole map black.
std::vector<int> random_map(int entries, int channels, unsigned seed, int levels = 256) {
    std::vector<int> v;
    for (int i = 0; i < entries * channels; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper bits because the low bits of this kind of generator repeat quickly. The
        // level is then spread over the byte range by a whole step: 3 levels give 0, 127 and 254,
        // 6 levels give multiples of 51, and 256 levels give each value from 0 to 255.
        v.push_back(int((seed >> 16) % unsigned(levels)) * (255 / (levels - 1)));
    }
    return v;
}
// Indices from 0 to below - 1. below must be between 1 and 256, since 0 would divide by zero and
// larger values would be cut to a byte.
Bytes random_indices(std::size_t n, int below, unsigned seed) {
    Bytes b(n);
    for (auto& v : b) {
        seed = seed * 1103515245u + 12345u;
        v = std::uint8_t((seed >> 16) % unsigned(below));
    }
    return b;
}

// The map a header carries.
std::vector<int> map_of(QEngHeaderStruct* h, int* channels = nullptr) {
    QEngColormap* cm = nullptr;
    // A map that does not load comes back as an empty list, so the caller's comparison fails with
    // a readable difference instead of a crash.
    if (QEngLoadColormap(h, &cm) != 1) return {};
    // The values are copied out before the map is released through its own free function.
    std::vector<int> v(cm->values, cm->values + cm->entries * cm->channels);
    if (channels != nullptr) *channels = cm->channels;
    cm->free(cm);
    return v;
}

class Maps : public optest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        standins_ = std::make_unique<standin::MapperRegistration>();
        ASSERT_TRUE(standins_->ok());
    }
    void TearDown() override {
        standins_.reset();
        EngineTest::TearDown();
    }
    void withdraw(const std::vector<std::string>& names) {
        // The old registration has to go first. Assigning directly would construct the new one
        // while the old was still registered, and the old one's destructor would then run after
        // it.
        standins_.reset();
        standins_ = std::make_unique<standin::MapperRegistration>(names);
    }

private:
    std::unique_ptr<standin::MapperRegistration> standins_;
};

struct ModelCase {
    const char* name;
    // One item per input image, so its length is also the number of inputs.
    std::vector<int> entries_per_map;
    int channels;
    bool combine, compact, sort;
    // The value for "entries:i". It may exceed 256, in which case the model is told 256 while the
    // operation gets the number as written.
    int entries;
    int levels;  // values drawn from this many levels per channel, so that colours repeat
};

TEST_F(Maps, AgainstNumPyModel) {
    const ModelCase table[] = {
        {"one map, no options", {40}, 3, false, false, false, 256, 256},
        {"combine two maps sharing colours", {30, 25}, 3, true, false, false, 256, 3},
        {"compact one map", {60}, 3, false, true, false, 256, 3},
        {"sort one map", {50}, 3, false, false, true, 256, 256},
        {"combine, sort", {20, 20, 20}, 1, true, false, true, 256, 6},
        {"reduce to 16", {90}, 3, false, false, false, 16, 256},
        {"combine 200 and 200 to 256, sorted", {200, 200}, 3, true, false, true, 300, 256},
        {"compact then reduce four channels", {120}, 4, false, true, false, 10, 4},
    };
    withdraw({"trc"});  // the indices are rewritten by the engine's own trc
    testsupport::TempDir dir;
    std::vector<optest::Case> cases;
    // Goes up by one for each map and each set of indices, so no two images share their data and
    // the cases stay the same from run to run.
    unsigned seed = 5;
    for (const ModelCase& m : table) {
        optest::Case c;
        c.set("name", m.name);
        c.set("inputs", long(m.entries_per_map.size()));
        c.set("channels", m.channels);
        // The 300 row is written as 256 here but passed as 300 below, so a match proves that the
        // operation does the capping itself.
        c.set("entries", std::min(m.entries, 256));
        c.set("combine", m.combine);
        c.set("compact", m.compact);
        c.set("sort", m.sort);
        for (std::size_t k = 0; k < m.entries_per_map.size(); ++k) {
            const auto values = random_map(m.entries_per_map[k], m.channels, seed++, m.levels);
            c.set("map" + std::to_string(k), std::vector<long>(values.begin(), values.end()));
            // Indices stay below the size of their own map, so each of the 391 pixels has a colour
            // that can be followed through the rewrite.
            c.put("in" + std::to_string(k), random_indices(23 * 17, m.entries_per_map[k], seed++));
        }
        cases.push_back(c);
    }
    const auto file = dir / "maps.cases";
    optest::write_cases(file, cases);
    // The model works on the same file: the "out" and "outmap" entries read back below were not
    // written here but come from its run.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/colour/maps_model.py"), file.string()));

    // Cases are matched to table rows by position alone, so the model must keep their order.
    std::size_t at = 0;
    for (const optest::Case& c : optest::read_cases(file)) {
        const ModelCase& m = table[at++];
        SCOPED_TRACE(c.name());
        // Mapped cannot be copied or moved, and inputs keeps raw pointers into these objects.
        // Holding them by unique_ptr lets the list grow without moving any header.
        std::vector<std::unique_ptr<Mapped>> images;
        std::vector<optest::Input> inputs;
        for (std::size_t k = 0; k < m.entries_per_map.size(); ++k) {
            std::vector<int> values;
            for (long v : c.numbers("map" + std::to_string(k))) values.push_back(int(v));
            images.push_back(std::make_unique<Mapped>(23, 17, values, m.channels));
            inputs.push_back(optest::Input{images.back()->get(), c.bytes("in" + std::to_string(k))});
        }
        optest::Args args;
        if (m.combine) args.flag("combine:");
        if (m.compact) args.flag("compact:");
        if (m.sort) args.flag("sort:");
        // Rows with 256 leave the argument out, so they also check that the default agrees with
        // the model's 256.
        if (m.entries != 256) args.ints("entries:i", {m.entries});
        const optest::Op op("maps", args);
        // Only rows are compared across the feeds. The maps are checked in a separate run, which
        // asks for copies of the output headers.
        optest::expect_feeds(op, inputs, [&](const Outcome& r) {
            ASSERT_EQ(r.outputs.size(), inputs.size());
            for (std::size_t k = 0; k < inputs.size(); ++k)
                EXPECT_EQ(optest::first_difference(r.outputs[k].rows, c.bytes("out" + std::to_string(k))), "") << "image " << k;
        });
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome r = optest::run(op, inputs, 0, keep);
        ASSERT_TRUE(r.ok()) << r.message;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const auto want = c.numbers("outmap" + std::to_string(k));
            EXPECT_EQ(map_of(r.outputs[k].copy.get()), std::vector<int>(want.begin(), want.end())) << "image " << k;
            EXPECT_EQ(r.outputs[k].header.photometry, QENG_COLOR_BUILD_MAP);
            // Every pixel keeps its colour, or takes the nearest left: with nothing removed, its own.
            if (!m.compact && !m.combine && m.entries >= m.entries_per_map[k]) {
                // Only the first row and "sort one map" get here. Sorting may change a pixel's
                // index, so colours are compared instead: the new map at the output index must
                // equal the old map at the input index, channel by channel.
                const auto& old_map = c.numbers("map" + std::to_string(k));
                const Bytes& in = c.bytes("in" + std::to_string(k));
                for (std::size_t p = 0; p < in.size(); ++p)
                    for (int ch = 0; ch < m.channels; ++ch)
                        ASSERT_EQ(want[std::size_t(r.outputs[k].rows[p]) * std::size_t(m.channels) + std::size_t(ch)],
                                  old_map[std::size_t(in[p]) * std::size_t(m.channels) + std::size_t(ch)]);
            }
        }
    }
}

TEST_F(Maps, KeepsLatticeNamesAndPixelsWhenNothingChanges) {
    // Three levels in each of three channels make 27 entries.
    Mapped in(9, 4, {}, 3, "3-3-3.cmap");
    const Bytes rows = random_indices(36, 40, 3);  // indices past the 27 entries stay
    optest::RunOptions keep;
    keep.copy_headers = true;
    const Outcome r = optest::run(optest::Op("maps"), optest::Input{in.get(), rows}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.rows(), rows);
    // The name must survive as a name: if the map were written out as numbers, "values" would be
    // present, which the next check rules out.
    EXPECT_STREQ(QEHdrGetHeaderParam(r.outputs[0].copy->rest, "Photometry", "map"), "3-3-3.cmap");
    EXPECT_EQ(QEHdrGetHeaderParam(r.outputs[0].copy->rest, "Photometry", "values"), nullptr);
    EXPECT_TRUE(standin::take_calls().empty());  // no quantiser, no trc
}

TEST_F(Maps, GivesTheStandInsTheirArguments) {
    // A map of 40 entries reduced to 8, then the indices rewritten through trc.
    const auto values = random_map(40, 3, 9);
    // 40 entries against 8 asked forces a reduction, and the 10 by 3 image gives the 30 indices
    // below.
    Mapped in(10, 3, values, 3);
    in.h.rest = QEHdrSetHeaderParam(in.h.rest, "Photometry", "model", "sRGB");
    const Bytes rows = random_indices(30, 40, 4);
    const Outcome r = optest::run(optest::Op("maps", optest::Args().ints("entries:i", {8}).text("mapmethod:s", "Octree")),
                                  optest::Input{in.get(), rows}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    const auto calls = standin::take_calls();
    // The quantiser runs first, since the table given to trc can only be built from the map it
    // returns.
    ASSERT_EQ(calls.size(), 2u);
    // The operation's name is the method in lower case with "map" added.
    EXPECT_EQ(calls[0].op, "octreemap");
    // The quantiser sees the map as an image: one pixel wide, one line per entry, with three 8-bit
    // channels. So 40 entries arrive as 1x40.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                                 "entries=8", "colormap=buffer", "length=int",
                                 "input=1x40 type 0 interleave 0 compression 0 photometry 111 parts 3/0/0 bits 8:1 8:1 8:1"}));
    // All 120 bytes of the map arrive in one chunk, in the order of the values list.
    ASSERT_EQ(standin::mapper_chunks().size(), 1u);
    Bytes low;
    for (int v : values) low.push_back(std::uint8_t(v & 0xff));
    EXPECT_EQ(standin::mapper_chunks()[0], low);
    EXPECT_EQ(calls[1].op, "trc");
    ASSERT_EQ(calls[1].args.size(), 4u);
    EXPECT_EQ(calls[1].args[1], "width=1");
    EXPECT_EQ(calls[1].args[2], "ignoremap");
    EXPECT_EQ(calls[1].args[3], "input=10x3 type 0 interleave 0 compression 0 photometry 11 parts 1/0/0 bits 8:10");
    // The table: old index to the nearest of the 8 entries kept; 40 to 255 stay.
    std::string t = "trcdata=";
    const int kept[8] = {0, 5, 10, 15, 20, 25, 30, 35};
    // Works out the expected table independently. Entry 5 is itself kept in slot 1, so its
    // distance there is 0 and index 5 becomes 1, unless slot 0 has the same colour.
    for (int k = 0; k < 256; ++k) {
        int best = k;
        // The table covers all 256 byte values, but only 0 to 39 name an entry of the map.
        if (k < 40) {
            long d_best = -1;
            for (int j = 0; j < 8; ++j) {
                long d = 0;
                for (int c = 0; c < 3; ++c) {
                    const long x = values[std::size_t(k * 3 + c)] - values[std::size_t(kept[j] * 3 + c)];
                    d += x * x;
                }
                // The strict comparison leaves a tie with the lowest slot, so the operation has to
                // break ties the same way for the texts to match.
                if (d_best < 0 || d < d_best) {
                    d_best = d;
                    best = j;
                }
            }
        }
        t += (k ? " " : "") + std::to_string(best);
    }
    EXPECT_EQ(calls[1].args[0], t);

    // Entries above 256 count as 256, and the method is read without regard to case.
    Mapped a(4, 2, random_map(200, 3, 1), 3), b(4, 2, random_map(200, 3, 2), 3);
    // One map may not exceed 256 entries, so two of 200 are combined: 400 is over the cap of 256
    // and the quantiser must be called.
    const Outcome big = optest::run(
        optest::Op("maps", optest::Args().flag("combine:").ints("entries:i", {300}).text("mapmethod:s", "HECKBERT")),
        {optest::Input{a.get(), Bytes(8, 1)}, optest::Input{b.get(), Bytes(8, 2)}}, 0);
    ASSERT_TRUE(big.ok()) << big.message;
    // The first run's calls were already taken above, so the first call here belongs to the second
    // run.
    const auto more = standin::take_calls();
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more[0].op, "heckbertmap");
    EXPECT_EQ(more[0].args[0], "entries=256");
}

TEST_F(Maps, Attach) {
    // The uneven blanks and the tab are deliberate: the text must parse with space around the
    // model name, the commas and the numbers.
    const std::string text = " rgbLinear , 0 0 0,\t255 255 255 ";
    QEngGenericHeader grey1 = optest::raster(8, 1, 3, 2, QENG_INTERLEAVE_SCANLINE);
    QEngGenericHeader grey2 = optest::raster(8, 1, 3, 2, QENG_INTERLEAVE_SCANLINE);
    // The inputs carry no map of their own, so the one found on the outputs can only come from the
    // attached text.
    grey1.photometry = grey2.photometry = QENG_COLOR_GRAY_LINEAR;
    const Bytes rows = {0, 1, 1, 0, 0, 1};
    optest::RunOptions keep;
    keep.copy_headers = true;
    // The second text is malformed, yet the run succeeds and both images get the first map. This
    // pins down that a single text serves all inputs and the later one is not parsed.
    const Outcome r = optest::run(optest::Op("maps", optest::Args().texts("attach:#s", {text, "bogus, 1"})),
                                  {optest::Input{optest::hs(grey1), rows}, optest::Input{optest::hs(grey2), rows}}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r.outputs[std::size_t(k)].header.photometry, QENG_COLOR_BUILD_MAP);
        EXPECT_EQ(r.outputs[std::size_t(k)].rows, rows);
        int channels = 0;
        EXPECT_EQ(map_of(r.outputs[std::size_t(k)].copy.get(), &channels), (std::vector<int>{0, 0, 0, 255, 255, 255}));
        EXPECT_EQ(channels, 3);
        // The word before the first comma becomes the colour model, without the blanks around it.
        EXPECT_STREQ(QEHdrGetHeaderParam(r.outputs[std::size_t(k)].copy->rest, "Photometry", "model"), "rgbLinear");
    }

    struct Bad {
        const char* what;
        optest::Args args;
        const char* message;
    };
    // The row without a string builds its argument list by hand, with the closing 0 directly after
    // the key, to reach the case where no text follows.
    const Bad bad[] = {
        {"no attach", optest::Args(), "QE-04: QEngMaps: Input image not mapped"},
        {"attach without a string", optest::Args({reinterpret_cast<QEngWord>("attach:#s"), 0}),
         "QE-02: QEngMaps: Not enough attach args given"},
        {"an entry of two values", optest::Args().texts("attach:#s", {"rgbLinear, 0 0 0, 255 255"}),
         "QE-02: QEngMaps: Error parsing attach arg"},
        {"no entry", optest::Args().texts("attach:#s", {"rgbLinear"}), "QE-02: QEngMaps: Error parsing attach arg"},
        {"not a number", optest::Args().texts("attach:#s", {"rgbLinear, 1 x 3"}), "QE-02: QEngMaps: Error parsing attach arg"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.what);
        const Outcome f = optest::run(optest::Op("maps", c.args), optest::Input{optest::hs(grey1), rows}, 0);
        // The refusal must come from init, before any row is processed.
        EXPECT_EQ(f.init, -1);
        EXPECT_EQ(f.message, c.message);
    }
}

TEST_F(Maps, FailuresOfTheSubOperations) {
    struct Failure {
        const char* what;
        standin::MapperBend bend;
        std::vector<std::string> withdrawn;
        // Null leaves the argument out. The messages of those rows then show heckbert as the
        // default method.
        const char* method;
        const char* message;
    };
    const Failure cases[] = {
        // With the stand-in withdrawn the engine's own heckbertmap answers, so a missing
        // quantiser no longer happens.
        {"an init without a state", {"init-nostate", 0}, {}, "diverse", "QEngMaps: Error invoking diverse mapper"},
        {"a refused init", {"init", 0}, {}, nullptr, "QEngMaps: heckbert SubState[QE-04: heckbertmap: refused]"},
        {"a failed process", {"process", 0}, {}, "octree", "QEngMaps: octree SubState[QE-09: mapper: cannot quantise]"},
        {"a failed end", {"end", 0}, {}, nullptr, "QEngMaps: SubState[]"},
        {"more entries than asked", {"", 17}, {}, nullptr, "QEngMaps: heckbert SubState[gave 17 entries where 1 to 16 were asked]"},
        {"no entries", {"", -1}, {}, nullptr, "QEngMaps: heckbert SubState[gave -1 entries where 1 to 16 were asked]"},
        {"an unknown method", {}, {}, "median", "QE-02: QEngMaps: Unknown mapping method given"},
        // The engine has its own trc, so a trc that makes no state stands for a missing one.
        {"no trc", {"trc-nostate", 0}, {}, nullptr, "QEngMaps: Error invoking QEngTrc"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        withdraw(c.withdrawn);
        // Assigned for each row, including the one with an empty bend, so no failure carries over
        // from the row before.
        standin::mapper_bend() = c.bend;
        // The 40 entries exceed the 16 asked for, otherwise no quantiser would be called and the
        // bends would have no effect.
        Mapped in(5, 2, random_map(40, 3, 7), 3);
        optest::Args args;
        args.ints("entries:i", {16});
        if (c.method != nullptr) args.text("mapmethod:s", c.method);
        const Outcome r = optest::run(optest::Op("maps", args), optest::Input{in.get(), Bytes(10, 3)}, 0);
        // Failures of the quantiser's process and end also surface here, because the map is
        // reduced completely while maps itself is being initialised.
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Maps, Refusals) {
    // One map too large for byte indices, one with a single channel and one with three; the last
    // two are each valid alone and clash only when combined.
    Mapped a(4, 2, random_map(300, 3, 1), 3), b(4, 2, random_map(10, 1, 1), 1), c(4, 2, random_map(10, 3, 1), 3);
    const Outcome none = optest::run(optest::Op("maps"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-04: QEngMaps: No input images were given");
    // These inputs have no rows, since each refusal is expected before pixels are needed.
    EXPECT_EQ(optest::run(optest::Op("maps"), optest::Input{a.get(), {}}, 0).message,
              "QE-04: QEngMaps: A map of 300 entries is more than the 256 an index reaches");
    EXPECT_EQ(optest::run(optest::Op("maps", optest::Args().ints("entries:i", {0})), optest::Input{c.get(), {}}, 0).message,
              "QE-02: QEngMaps: The entries must be at least 1, not 0.");
    EXPECT_EQ(optest::run(optest::Op("maps", optest::Args().flag("combine:")),
                          {optest::Input{b.get(), {}}, optest::Input{c.get(), {}}}, 0)
                  .message,
              "QE-04: QEngMaps: All input maps must contain the same number of parts per index");
    // The header says mapped but the named map cannot be loaded, which must give an access error,
    // not the "not mapped" refusal.
    Mapped broken(4, 2, {}, 3, "16-17.cmap");
    EXPECT_EQ(optest::run(optest::Op("maps"), optest::Input{broken.get(), {}}, 0).message,
              "QE-09: QEngMaps: Error accessing map");
}

TEST_F(Maps, EveryAllocationFailureIsReportedAndLeaksNothing) {
    Mapped a(6, 5, random_map(30, 3, 3, 3), 3), b(6, 5, random_map(25, 3, 4, 3), 3);
    // Both maps are larger than the 12 entries asked for, so the walk passes through combining,
    // reducing, sorting and rewriting the indices. Each of those steps then has its allocations
    // fail in turn.
    const optest::Walk w = optest::walk_allocations(
        optest::Op("maps", optest::Args().flag("combine:").flag("sort:").ints("entries:i", {12})),
        {optest::Input{a.get(), random_indices(30, 30, 1)}, optest::Input{b.get(), random_indices(30, 25, 2)}}, 2);
    // Guards against an empty walk, which would pass without having made any allocation fail.
    EXPECT_GT(w.failed, 5);
}

}  // namespace
