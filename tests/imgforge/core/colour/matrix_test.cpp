// Matrices, vectors and the matrix lookup object: products, inverses, determinants and the
// LU decomposition of sizes 1 to 8 judged by NumPy (the pivots by a model of implicit
// pivoting), the lookup object at 8, 16 and 32 bits against M v with its clipping, and the
// edge cases of shapes, singular matrices and coefficient texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "judge.h"
#include "qeng_format.h"
#include "qeng_io.h"
#include "qeng_matrix.h"

namespace {

using colour_test::Json;

// Runs the matrix routines and the matrix lookup object on fixed-seed random input and on small
// hand-made cases. Holder frees a matrix at the end of its scope and may hold null, which is how
// refused operations are kept and compared. Results for the judge are collected in one JSON text
// per test, with inputs beside outputs, so the judge can recompute them. The lookup object goes
// through a fixed order: create it from a coefficient text, attach both buffers, then call
// process, which can be repeated on the same buffers.
struct Holder {
    QEngMatrix* m;
    explicit Holder(QEngMatrix* p) : m(p) {}
    ~Holder() { QEngFreeMatrix(&m); }
    QEngMatrix* operator->() const { return m; }
    QEngMatrix* get() const { return m; }
};

// The first row sets the column count, so there must be at least one row and no row may be longer
// than the first.
QEngMatrix* from_rows(const std::vector<std::vector<double>>& rows) {
    QEngMatrix* m = QEngCreateMatrix(int(rows.size()), int(rows[0].size()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j) m->data[i][j] = rows[i][j];
    return m;
}

// Writes an array of rows, going through the row pointers in data, so nothing is assumed about how
// rows lie in memory relative to each other.
void rows_json(Json& j, const QEngMatrix* m) {
    j.open('[');
    for (int i = 0; i < m->rows; ++i) j.nums(m->data[i], m->data[i] + m->columns);
    j.close(']');
}

// Covers 24 random matrices, three for each size, and one with tied pivots.
TEST(Matrix, ArithmeticAndLuAgainstNumPy) {
    // A fixed seed gives the same matrices on every run with the same library.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    Json j;
    j.open('{').key("cases").open('[');
    for (int n = 1; n <= 8; ++n)
        for (int rep = 0; rep < 3; ++rep) {
            Holder a(QEngCreateMatrix(n, n)), b(QEngCreateMatrix(n, n));
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) {
                    // Adding 2 puts the diagonal between 1 and 3, away from zero, before the third
                    // repetition clears one entry on purpose.
                    a->data[r][c] = u(rng) + (r == c ? 2.0 : 0.0);
                    b->data[r][c] = u(rng);
                }
            if (rep == 2 && n > 1) a->data[0][0] = 0;  // a pivot must come from below
            Holder ab(QEngMultMatrix(a.get(), b.get())), inv(QEngInvertMatrix(a.get()));
            // The decomposition overwrites its argument, so it gets a copy and a can still be
            // written out unchanged below.
            Holder lu(QEngAssignMatrix(a.get()));
            ASSERT_NE(inv.get(), nullptr);
            double det = 0;
            ASSERT_EQ(QEngDetMatrix(&det, a.get()), 1);
            std::vector<int> perm(static_cast<std::size_t>(n));
            int sign = 0;
            ASSERT_EQ(QEngLUDecomp(lu.get(), perm.data(), &sign), 1);
            j.open('{').key("n").num(n).key("a");
            rows_json(j, a.get());
            j.key("b");
            rows_json(j, b.get());
            j.key("ab");
            rows_json(j, ab.get());
            j.key("inv");
            rows_json(j, inv.get());
            j.key("det").num(det).key("lu");
            rows_json(j, lu.get());
            j.key("perm").nums(perm).close('}');
        }
    // Rows whose scaled candidates tie: the last of them becomes the pivot.
    Holder tie(from_rows({{1, 1, 0}, {2, -2, 1}, {0, 1, 3}}));
    // In the first column the candidates divided by their row's largest entry are 1/1, 2/2 and
    // 0/3. The first two tie at 1, so the second row is the expected pivot.
    Holder tie_lu(QEngAssignMatrix(tie.get())), tie_inv(QEngInvertMatrix(tie.get()));
    // tie_b is left as created, all zeros. It is there so that this case has the same b and ab
    // fields as the random ones.
    Holder tie_b(QEngCreateMatrix(3, 3)), tie_ab(QEngMultMatrix(tie.get(), tie_b.get()));
    std::vector<int> perm(3);
    int sign = 0;
    ASSERT_EQ(QEngLUDecomp(tie_lu.get(), perm.data(), &sign), 1);
    double det = 0;
    QEngDetMatrix(&det, tie.get());
    j.open('{').key("n").num(3).key("a");
    rows_json(j, tie.get());
    j.key("b");
    rows_json(j, tie_b.get());
    j.key("ab");
    rows_json(j, tie_ab.get());
    j.key("inv");
    rows_json(j, tie_inv.get());
    j.key("det").num(det).key("lu");
    rows_json(j, tie_lu.get());
    j.key("perm").nums(perm).close('}');
    j.close(']').close('}');
    colour_test::expect_judged("matrix", j);
}

// Status codes seen here: 1 for success, 2 for a singular matrix, -1 for a shape that has no
// determinant. Functions that return a matrix answer null instead.
TEST(Matrix, SingularShapesAndTests) {
    Holder one(from_rows({{4}}));
    Holder inv(QEngInvertMatrix(one.get()));
    ASSERT_NE(inv.get(), nullptr);
    EXPECT_DOUBLE_EQ(inv->data[0][0], 0.25);

    Holder zero_row(from_rows({{1, 2}, {0, 0}}));
    int perm[2];
    // Starting from 5 shows that the failed decomposition really sets the sign to 0; det starts at
    // 9 for the same reason.
    int sign = 5;
    Holder copy(QEngAssignMatrix(zero_row.get()));
    EXPECT_EQ(QEngLUDecomp(copy.get(), perm, &sign), 2);
    EXPECT_EQ(sign, 0);
    double det = 9;
    EXPECT_EQ(QEngDetMatrix(&det, zero_row.get()), 2);
    EXPECT_EQ(det, 0);
    EXPECT_EQ(QEngInvertMatrix(zero_row.get()), nullptr);

    // Dependent rows without a zero row: the decomposition meets an exact zero pivot. The
    // published routine stands in 1e-20 and would give a huge inverse and a success.
    Holder dependent(from_rows({{1, 2}, {2, 4}}));
    // Elimination is exact here: with 2 4 as pivot row the factor is 0.5, and 2 - 0.5 * 4 leaves
    // exactly 0.
    EXPECT_EQ(QEngInvertMatrix(dependent.get()), nullptr);
    det = 9;
    EXPECT_EQ(QEngDetMatrix(&det, dependent.get()), 2);
    EXPECT_EQ(det, 0);

    Holder wide(from_rows({{1, 2, 3}, {4, 5, 6}}));
    EXPECT_EQ(QEngDetMatrix(&det, wide.get()), -1);
    EXPECT_EQ(QEngInvertMatrix(wide.get()), nullptr);
    Holder t(QEngTransposeMatrix(wide.get()));
    ASSERT_EQ(t->rows, 3);
    ASSERT_EQ(t->columns, 2);
    // Row 1, column 2 of the 2 by 3 matrix moves to row 2, column 1.
    EXPECT_EQ(t->data[2][1], 6);
    // Two 2 by 3 matrices cannot be multiplied, since 3 columns meet 2 rows; adding a 3 by 2
    // matrix fails on shape as well.
    EXPECT_EQ(QEngMultMatrix(wide.get(), wide.get()), nullptr);
    EXPECT_EQ(QEngAddMatrix(wide.get(), t.get()), nullptr);
    // Resizing returns a separate matrix, so both holders free their own. Old entries keep their
    // row and column, and new cells are 0.
    Holder grown(QEngResizeMatrix(wide.get(), 3, 4));
    EXPECT_EQ(grown->data[1][2], 6);
    EXPECT_EQ(grown->data[2][3], 0);
    EXPECT_EQ(QEngCreateMatrix(0, 3), nullptr);

    // The two checks bracket the tolerance: a deviation of 5e-7 on the diagonal still counts as
    // identity, 2e-6 beside it does not.
    Holder id(QEngCreateMatrix3x3(1, 0, 0, 0, 1.0000005, 0, 0, 0, 1));
    EXPECT_EQ(QEngIsIdentityMatrix(id.get()), 1);
    id->data[0][1] = 2e-6;
    EXPECT_EQ(QEngIsIdentityMatrix(id.get()), 0);
    EXPECT_EQ(QEngIsDiagonalMatrix(id.get()), 0);
    // A newly created matrix is all zeros.
    Holder z(QEngCreateMatrix(2, 3));
    EXPECT_EQ(QEngIsZeroMatrix(z.get()), 1);
    EXPECT_EQ(QEngIsDiagonalMatrix(wide.get()), 0);

    QEngVector* lin = QEngCreateLinearVector(5);
    EXPECT_DOUBLE_EQ(lin->values[4], 1.0);
    QEngVector* out = QEngMatrixTran(nullptr, wide.get(), lin);
    EXPECT_EQ(out, nullptr);  // 5 values for 3 columns
    // Freeing goes through the pointer's address and resets it to null.
    QEngFreeVector(&lin);
    EXPECT_EQ(lin, nullptr);
}

// The text gives rows, columns and then the values row by row. The last case asks for 65536 *
// 65536 = 2^32 entries, one more than 32 bits can hold.
TEST(Matrix, InputRefusesAbsurdShapes) {
    struct Case { const char* what; const char* text; bool ok; };
    const Case cases[] = {
        {"two by two", "2 2 1 2 3 4", true},
        {"missing value", "2 2 1 2 3", false},
        {"zero rows", "0 3", false},
        {"negative columns", "2 -1 1 2", false},
        {"product overflows", "65536 65536 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A local copy gives the reader a writable buffer, which must stay alive until the reader
        // is closed.
        std::string text = c.text;
        QEngIO* io = QEngIO_Str(text.data(), intptr_t(text.size()));
        Holder m(QEngInputMatrix(io));
        // The reader is closed before the matrix is inspected, so the matrix may not depend on the
        // text.
        io->close(io);
        EXPECT_EQ(m.get() != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(m->data[1][0], 3);
        }
    }
}

// Frees the lookup object only. The input and output buffers attached to it are borrowed from the
// test.
struct Obj {
    QEngSMOBJDataStruct* o;
    ~Obj() { QEngSMOBJDataStructFree(o); }
};

// Runs one coefficient text on random pixels and appends input, output and coefficients to the
// JSON. Sample must match width: 8 and 16 bits take unsigned integers, 32 takes float.
template <class Sample>
void run_lookup(Json& j, const std::string& coef, int width, int columns, int pixels,
                std::mt19937& rng) {
    // Set by the create call from the number of coefficients: nine values for 3 columns give 3
    // rows, eight values for 4 columns give 2.
    int rows = 0;
    Obj obj{QEngMatrixMultCreateSMOBJDataStruct(coef.c_str(), width, columns, pixels, &rows)};
    ASSERT_NE(obj.o, nullptr) << coef;
    // The object reports 32 at every sample width run here, so it does not tell the type of the
    // buffers.
    EXPECT_EQ(obj.o->width, 32);
    // Input and output differ in size when the matrix is not square: 17 pixels with the 2 by 4
    // matrix read 68 samples and write 34.
    std::vector<Sample> in(std::size_t(columns * pixels)), out(std::size_t(rows * pixels));
    // Float samples are whole numbers from 0 to 1000, well beyond 1.
    const double top = width == 8 ? 255 : width == 16 ? 65535 : 1000;
    std::uniform_int_distribution<int> u(0, int(top));
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = Sample(i < 2 ? (i == 0 ? 0 : top) : u(rng));  // both ends of the range
    obj.o->inBuffer = in.data();
    obj.o->outBuffer = out.data();
    ASSERT_EQ(obj.o->process(obj.o), 1);
    std::vector<double> values;
    {
        // The text is parsed again with the engine's reader, and each value is narrowed to float,
        // so the judge works with single-precision coefficients.
        std::string t = coef;
        QEngIO* io = QEngIO_Str(t.data(), intptr_t(t.size()));
        double f;
        while (QEngIOScanf(io, "%f", &f) == 1) values.push_back(double(float(f)));
        io->close(io);
    }
    j.open('{').key("rows").num(rows).key("columns").num(columns).key("pixels").num(pixels);
    j.key("width").num(width).key("coef").nums(values).key("in").nums(in).key("out").nums(out);
    j.close('}');
}

TEST(MatrixLookup, AgainstNumPyAtEveryWidth) {
    std::mt19937 rng(3);
    // Coefficients in sixteenths, so table values and sums are exact in single precision
    // and a rounding the judge sees is the one the object made.
    const std::string three = "0.5 0.25 0.25 -0.5 1.5 0.0625 1 1 1";
    const std::string wide = "0.25 0.25 0.25 0.25 1.5 -0.75 0.125 0";
    const std::string one = "0.9375";
    Json j;
    j.open('{').key("cases").open('[');
    // The first pixel starts with 0 and 255, so its second output is at least 1.5 * 255 = 382.5
    // and has to be clipped to 255.
    run_lookup<std::uint8_t>(j, three, 8, 3, 33, rng);
    run_lookup<std::uint8_t>(j, wide, 8, 4, 17, rng);
    run_lookup<std::uint8_t>(j, one + " ", 8, 1, 5, rng);
    // Sums stay exact at 16 bits too: counted in sixteenths, the row 1 1 1 reaches at most 65535 *
    // 48 = 3145680, below the 2^24 up to which a float holds every integer.
    run_lookup<std::uint16_t>(j, three, 16, 3, 33, rng);
    run_lookup<std::uint16_t>(j, wide, 16, 4, 17, rng);
    run_lookup<float>(j, three, 32, 3, 9, rng);
    run_lookup<float>(j, wide, 32, 4, 9, rng);
    j.close(']').close('}');
    colour_test::expect_judged("lookup", j);
}

TEST(MatrixLookup, IdentityLeavesPixelsAndClipsSums) {
    int rows = 0;
    Obj id{QEngMatrixMultCreateSMOBJDataStruct("1 0 0 0 1 0 0 0 1", 8, 3, 2, &rows)};
    ASSERT_NE(id.o, nullptr);
    EXPECT_EQ(rows, 3);
    // Two pixels with both ends of the range among their samples.
    std::uint8_t in[6] = {0, 255, 7, 200, 128, 1}, out[6] = {};
    id.o->inBuffer = in;
    id.o->outBuffer = out;
    id.o->process(id.o);
    EXPECT_EQ(std::vector<int>(out, out + 6), std::vector<int>(in, in + 6));

    // 255.5 is above the top and gives 255; -0.2 gives 0.
    Obj edge{QEngMatrixMultCreateSMOBJDataStruct("1.001960784 -0.0007843137", 8, 2, 1, &rows)};
    ASSERT_NE(edge.o, nullptr);
    std::uint8_t e_in[2] = {255, 0}, e_out[1] = {};
    edge.o->inBuffer = e_in;
    edge.o->outBuffer = e_out;
    edge.o->process(edge.o);
    EXPECT_EQ(e_out[0], 255);
    e_in[0] = 0;
    e_in[1] = 255;
    // The second run uses the buffers attached earlier. The output still holds 255 from the first
    // run, so a 0 shows it was written again.
    edge.o->process(edge.o);
    EXPECT_EQ(e_out[0], 0);
}

TEST(MatrixLookup, RefusesBadCoefficientCounts) {
    // Starts at -1 to show that a refusal sets the row count to 0.
    int rows = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(QEngMatrixMultCreateSMOBJDataStruct("1 2 3 4 5 6 7", 8, 3, 4, &rows), nullptr);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Error reading matrix file"), std::string::npos);
    EXPECT_NE(report.find("Total # values read in matrix file = 7"), std::string::npos);
    EXPECT_NE(report.find("#columns = 3 must = #image parts"), std::string::npos);
    // 7 values over 3 columns make 2 whole rows with one value left over, hence the 2 in the
    // report.
    EXPECT_NE(report.find("#rows in matrix = ?? 2"), std::string::npos);
    EXPECT_EQ(rows, 0);
    // More coefficients than the object has table slots.
    std::string many;
    for (int i = 0; i < 1297; ++i) many += "1 ";
    testing::internal::CaptureStderr();
    EXPECT_EQ(QEngMatrixMultCreateSMOBJDataStruct(many.c_str(), 32, 1, 4, &rows), nullptr);
    // Ends the capture and drops the text; Google Test allows one capture of stderr at a time, and
    // another starts below.
    testing::internal::GetCapturedStderr();
    // Each coefficient is two characters, a digit and a blank, so cutting two removes exactly one
    // of the 1297.
    many.resize(many.size() - 2);  // 1296 fit
    Obj fits{QEngMatrixMultCreateSMOBJDataStruct(many.c_str(), 32, 1, 4, &rows)};
    EXPECT_NE(fits.o, nullptr);
    EXPECT_EQ(rows, 1296);
    testing::internal::CaptureStderr();
    // A text that is not a list of numbers is taken as a file name, and failing to open it gives a
    // report of its own.
    EXPECT_EQ(QEngMatrixMultCreateSMOBJDataStruct("no_such_coefficient_file", 8, 3, 4, &rows),
              nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot open matrix coefficients file"),
              std::string::npos);
}

}  // namespace
