// sigmafilter run by name through the operation test kit against its NumPy model
// (sigmafilter_model.py, whose plain mean is itself checked against SciPy's correlate):
// both interleaves, masks and extra parts, negative and huge weights, in every feed, with
// the settings given as arguments and as an information record; pass-through without sigma
// or weight; the record's fields and their overrides; a second image re-reading its record;
// every refusal; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "filter_images.h"
#include "optest.h"
#include "qeng_state.h"

namespace {

using filterimages::Image;
using optest::Bytes;
using optest::Outcome;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        optest::model_cases("tests/imgforge/ops/filters/sigmafilter_model.py");
    return cases;
}

Bytes record_of(const std::vector<std::int32_t>& values) {
    Bytes r(4 * values.size());
    std::memcpy(r.data(), values.data(), r.size());
    return r;
}

// An information record of int fields, as a second input.
struct Record {
    optest::HeaderPtr h;
    Bytes data;
    Record(std::vector<const char*> specs, std::vector<std::int32_t> values)
        : h(optest::info_header(std::move(specs), 4 * values.size())), data(record_of(values)) {}
    optest::Input input() const { return optest::Input{h.get(), data, data.size()}; }
};

class SigmaFilter : public optest::EngineTest {};

TEST_F(SigmaFilter, AgainstTheNumPyModel) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 25u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(c);
        const int sigma = int(c.number("sigma")), weight = int(c.number("weight"));
        optest::Args args;
        args.ints("sigma:i", {sigma}).ints("weight:i", {weight});
        const Outcome o =
            optest::expect_feeds(optest::Op("sigmafilter", args), {optest::Input{in.get(), c.bytes("in")}}, c.bytes("out"));
        EXPECT_EQ(o.header().interleave, in.h.interleave);
        // The same settings from a record, before the image and after it.
        Record noise({"noise_suppression:5i"}, {0, sigma, weight, 0, 0});
        optest::expect_feeds(optest::Op("sigmafilter"), {optest::Input{in.get(), c.bytes("in")}, noise.input()},
                             c.bytes("out"));
        optest::expect_feeds(optest::Op("sigmafilter"), {noise.input(), optest::Input{in.get(), c.bytes("in")}},
                             c.bytes("out"));
    }
}

TEST_F(SigmaFilter, WithoutSigmaOrWeightTheImagePasses) {
    const optest::Case& c = model_cases()[0];
    Image in(c);
    struct Settings {
        const char* what;
        std::vector<int> sigma, weight;
    };
    const Settings settings[] = {
        {"neither", {}, {}}, {"no weight", {32}, {}}, {"no sigma", {}, {1}}, {"sigma 0", {0}, {1}}, {"weight 0", {32}, {0}},
    };
    for (const Settings& s : settings) {
        SCOPED_TRACE(s.what);
        optest::Args a;
        if (!s.sigma.empty()) a.ints("sigma:i", s.sigma);
        if (!s.weight.empty()) a.ints("weight:i", s.weight);
        optest::expect_feeds(optest::Op("sigmafilter", a), {optest::Input{in.get(), c.bytes("in")}}, c.bytes("in"));
    }
    // A record with a zero sigma passes the image too.
    Record zero({"sigma:i"}, {0});
    optest::expect_feeds(optest::Op("sigmafilter"), {optest::Input{in.get(), c.bytes("in")}, zero.input()}, c.bytes("in"));
}

// The record's fields against the same settings given as arguments: the noise field's
// second and third values, then a sigma field and a centre-weight field over them, under
// their default names and under names of the caller's.
TEST_F(SigmaFilter, RecordFields) {
    const optest::Case& c = model_cases()[2];
    Image in(c);
    auto by_args = [&](int sigma, int weight) {
        optest::Args a;
        a.ints("sigma:i", {sigma}).ints("weight:i", {weight});
        const Outcome o = optest::run(optest::Op("sigmafilter", a), optest::Input{in.get(), c.bytes("in")}, 0);
        EXPECT_TRUE(o.ok()) << o.message;
        return o.rows();
    };
    struct RecordCase {
        const char* what;
        std::vector<const char*> specs;
        std::vector<std::int32_t> values;
        optest::Args args;
        int sigma, weight;
    };
    const RecordCase cases[] = {
        {"noise_suppression 0 10 2 0 0", {"noise_suppression:5i"}, {0, 10, 2, 0, 0}, {}, 10, 2},
        {"a sigma field overrides the noise field", {"noise_suppression:5i", "sigma:i"}, {0, 10, 2, 0, 0, 40}, {}, 40, 2},
        {"a centre weight overrides it", {"noise_suppression:5i", "centerweight:i"}, {0, 10, 2, 0, 0, 5}, {}, 10, 5},
        {"no field: sigma 32, weight 1", {"other:i"}, {7}, {}, 32, 1},
        {"no field: the arguments", {"other:i"}, {7}, optest::Args().ints("sigma:i", {15}).ints("weight:i", {4}), 15, 4},
        {"the record over the arguments", {"sigma:i"}, {60}, optest::Args().ints("sigma:i", {15}).ints("weight:i", {4}),
         60, 4},
        {"names of the caller's", {"ns:5i", "s:i", "w:i", "sigma:i"}, {0, 10, 2, 0, 0, 50, 3, 99},
         optest::Args().text("fieldname_noise:s", "ns").text("fieldname_sigma:s", "s").text("fieldname_centerweight:s", "w"),
         50, 3},
    };
    for (const RecordCase& rc : cases) {
        SCOPED_TRACE(rc.what);
        Record r(rc.specs, rc.values);
        optest::expect_feeds(optest::Op("sigmafilter", rc.args), {optest::Input{in.get(), c.bytes("in")}, r.input()},
                             by_args(rc.sigma, rc.weight));
    }
}

// Two images through one state, each with its own record: the second is filtered by its
// own settings, not by those of the first.
TEST_F(SigmaFilter, TheNextImageReadsItsRecordAgain) {
    const optest::Case& c = model_cases()[2];
    Image in(c);
    const std::size_t lines = std::size_t(c.number("lines"));
    Record first({"sigma:i", "centerweight:i"}, {256, 1});
    Record second({"sigma:i", "centerweight:i"}, {8, 2});
    std::vector<Bytes> want;
    for (const Record* r : {&first, &second}) {
        const Outcome o = optest::run(optest::Op("sigmafilter"), {optest::Input{in.get(), c.bytes("in")}, r->input()}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        want.push_back(o.rows());
    }
    ASSERT_NE(want[0], want[1]);
    QEngHeaderStruct* headers[] = {in.get(), first.h.get(), nullptr};
    optest::Words w = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("sigmafilter", w.data(), &st), 1);
    const Bytes got = optest::feed_images_with_records(st, c.bytes("in"), lines, first.data, second.data);
    Bytes both = want[0];
    both.insert(both.end(), want[1].begin(), want[1].end());
    EXPECT_EQ(optest::first_difference(got, both), "");
}

TEST_F(SigmaFilter, Refusals) {
    Image grey(8, 1, 8, 4), deep(16, 1, 8, 4), packed(8, 1, 8, 4);
    packed.h.compression = 1;
    Record bad_noise({"noise_suppression:4i"}, {0, 1, 2, 3});
    Record bad_sigma({"sigma:2i"}, {1, 2});
    Record float_sigma({"sigma:f"}, {0, 0});
    Record weight_of_two({"centerweight:2i"}, {1, 2});
    Record plain({"sigma:i"}, {3});
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        const char* message;
    };
    const Refusal cases[] = {
        {"three inputs", {grey.get(), plain.h.get(), plain.h.get()},
         "QE-120: Requires one input header, or two with info object."},
        {"two images", {grey.get(), grey.get()}, "QE-04: One of the inputs must be an INFO type"},
        {"a noise field of 4 ints", {grey.get(), bad_noise.h.get()},
         "QE-04: Error parsing noise suppression field, should be a 5 ints."},
        {"a sigma field of 2 ints", {grey.get(), bad_sigma.h.get()}, "QE-04: Error parsing sigma field, should be 1 int."},
        {"a sigma field of a double", {grey.get(), float_sigma.h.get()},
         "QE-04: Error parsing sigma field, should be 1 int."},
        {"a centre weight of 2 ints", {grey.get(), weight_of_two.h.get()},
         "QE-04: Error parsing center weight field, should be 1 int."},
        {"16 bits", {deep.get()}, "QE-04: QEngSigmaFilter: Image must have 8 bit samples."},
        {"compressed", {packed.get()}, "QE-04: QEngSigmaFilter: Needs uncompressed image"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.what);
        std::vector<optest::Input> in;
        for (QEngHeaderStruct* h : r.headers) in.push_back(optest::Input{h, {}});
        const Outcome o = optest::run(optest::Op("sigmafilter"), in, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
}

TEST_F(SigmaFilter, EveryAllocationFailure) {
    const optest::Case& c = model_cases()[10];  // RGB with a mask
    Image in(c);
    optest::Args a;
    a.ints("sigma:i", {40}).ints("weight:i", {2});
    optest::walk_allocations(optest::Op("sigmafilter", a), {optest::Input{in.get(), c.bytes("in")}}, 3);
    Record noise({"noise_suppression:5i"}, {0, 40, 2, 0, 0});
    optest::walk_allocations(optest::Op("sigmafilter"), {optest::Input{in.get(), c.bytes("in")}, noise.input()}, 3);
}

}  // namespace
