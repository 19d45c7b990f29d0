// derotate: turning back a turned image gives rotate's result cut to the window of the
// inscribed rectangle (derotate_model.py), a zero angle with a cut crops the margin, a zero
// angle without one passes the image through, every run ends with a marked chunk, a
// failing step's text reaches the caller, the refusals, and every allocation failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::reals;

class DeRotate : public EngineTest {};

// The window the model gives, or none.
struct Window {
    bool crop = false;
    unsigned x = 0, y = 0, w = 0, h = 0;
};

Window model_window(unsigned W, unsigned H, unsigned Wr, unsigned Hr, double angle, int cut) {
    Case c;
    c.set("name", "window");
    c.set("image", std::vector<long>{W, H});
    c.set("rotated", std::vector<long>{Wr, Hr});
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", angle);
    c.set("angle", text);
    c.set("cut", long(cut));
    const std::vector<Case> judged = scaletest::judged_by("tests/imgforge/ops/geometry/derotate_model.py", {c});
    Window win;
    if (judged.size() != 1) {
        ADD_FAILURE() << "the model judged " << judged.size() << " cases";
        return win;
    }
    const std::vector<long> v = judged[0].numbers("window");
    win.crop = v.size() == 4;
    if (win.crop) win.x = unsigned(v[0]), win.y = unsigned(v[1]), win.w = unsigned(v[2]), win.h = unsigned(v[3]);
    return win;
}

// The window of a scanline image's rows: every part's lines cut to it.
Bytes cut(const Outcome& o, const Window& win) {
    const QEngGenericHeader& h = o.header();
    const unsigned parts = h.imageParts + h.maskParts + h.extraParts;
    const std::size_t line = line_bytes(h);
    Bytes out;
    for (unsigned r = win.y; r < win.y + win.h; ++r) {
        std::size_t at = r * line;
        for (unsigned p = 0; p < parts; ++p) {
            out.insert(out.end(), o.rows().begin() + long(at + win.x), o.rows().begin() + long(at + win.x + win.w));
            at += h.bytesPerLine[p];
        }
    }
    return out;
}

TEST_F(DeRotate, TurnedBackIsCutToTheInscribedRectangle) {
    struct Turn {
        unsigned w, h;
        double angle;
        int cut;
    };
    const Turn turns[] = {{120, 80, 10, 0}, {97, 61, -7.5, 6}, {64, 64, 30, 0}};
    for (const Turn& t : turns) {
        SCOPED_TRACE(std::to_string(t.w) + " x " + std::to_string(t.h) + " by " + std::to_string(t.angle));
        QEngGenericHeader hd = raster(8, 1, t.w, t.h);
        Args fill(reals("fangle:f", {t.angle}));
        fill.ints("background:i", {0});
        const Outcome turned = run(Op("rotate", fill), Input{hs(hd), scaletest::random_bytes(t.w * t.h, 5)}, 0);
        ASSERT_TRUE(turned.ok()) << turned.message;
        QEngGenericHeader th = turned.header();
        const Input back{hs(th), turned.rows()};
        const Outcome rotated = run(Op("rotate", Args(reals("fangle:f", {-t.angle}))), back, 0);
        ASSERT_TRUE(rotated.ok()) << rotated.message;
        const Window win =
            model_window(th.dims[0], th.dims[1], rotated.header().dims[0], rotated.header().dims[1], -t.angle, t.cut);
        ASSERT_TRUE(win.crop);
        Args a(reals("fangle:f", {-t.angle}));
        a.ints("cut:i", {t.cut});
        expect_feeds(Op("derotate", a), {back}, [&](const Outcome& o) {
            EXPECT_EQ(o.header().dims[0], win.w);
            EXPECT_EQ(o.header().dims[1], win.h);
            EXPECT_EQ(o.header().maskParts, 1u);
            EXPECT_EQ(first_difference(o.rows(), cut(rotated, win)), "");
            EXPECT_TRUE(o.outputs[0].ended);
        });
    }
}

TEST_F(DeRotate, ZeroAngle) {
    QEngGenericHeader hd = raster(8, 1, 60, 40);
    const Bytes in = scaletest::random_bytes(60 * 40, 7);
    // Without a cut the image passes through untouched, its chunks as they came.
    for (const char* angle : {"0", "360", "-0.0"}) {
        SCOPED_TRACE(angle);
        expect_feeds(Op("derotate", Args().text("angle:s", angle)), {Input{hs(hd), in}}, [&](const Outcome& o) {
            EXPECT_EQ(o.header().dims[0], 60u);
            EXPECT_EQ(o.rows(), in);
            EXPECT_TRUE(o.outputs[0].ended);
        });
    }
    // A cut of 10 takes 5 pixels off each side.
    Bytes want;
    for (unsigned r = 5; r < 35; ++r) want.insert(want.end(), in.begin() + long(r * 60 + 5), in.begin() + long(r * 60 + 55));
    expect_feeds(Op("derotate", Args().ints("cut:i", {10})), {Input{hs(hd), in}}, [&](const Outcome& o) {
        EXPECT_EQ(o.header().dims[0], 50u);
        EXPECT_EQ(o.header().dims[1], 30u);
        EXPECT_EQ(first_difference(o.rows(), want), "");
        EXPECT_TRUE(o.outputs[0].ended);
    });
}

TEST_F(DeRotate, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 60, 40), narrow = raster(8, 1, 8, 200);
    struct Refusal {
        const char* what;
        Args args;
        QEngHeaderStruct* h;
        const char* message;
    };
    const Refusal cases[] = {
        {"no number", Args().text("angle:s", "ten"), hs(hd), "QE-02: QEngDeRotate: The angle \"ten\" is not a number."},
        {"45 degrees", Args().text("angle:s", "45"), hs(hd),
         "QE-02: QEngDeRotate: Cannot de-rotate by 45.0 degrees: the angle must lie within +/-45."},
        {"-100 degrees", Args().ints("iangle:i", {-100}), hs(hd),
         "QE-02: QEngDeRotate: Cannot de-rotate by -100.0 degrees: the angle must lie within +/-45."},
        {"no header", Args().text("angle:s", "5"), nullptr, "QE-120: QEngDeRotate: Requires one input header."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(Op("derotate", c.args), Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    // A tall narrow image has no inscribed rectangle at 20 degrees: crop's refusal is
    // named as crop's.
    const Outcome o = run(Op("derotate", Args().text("angle:s", "20")), Input{hs(narrow), {}}, 0);
    EXPECT_EQ(o.init, -1);
    EXPECT_EQ(o.message.rfind("QE-10: QEngDeRotate: Error invoking crop [QE-02: ", 0), 0u) << o.message;
}

TEST_F(DeRotate, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = raster(8, 1, 20, 12);
    // rotate's graph reports its allocation failures in words of its own ("Error adding
    // Shear", "Error creating QFlow."): only leaks and the result are judged there.
    const KnownFaults rotate_faults{{"Error invoking rotate [QE-09", "Error invoking rotate [QE-10",
                                     "Error invoking rotate [crop", "Error running rotate [QE-09"}};
    const Walk w = walk_allocations(Op("derotate", Args(reals("fangle:f", {4}))),
                                    {Input{hs(hd), scaletest::random_bytes(240, 8)}}, 5, rotate_faults);
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
