// The matrix lookup object: a coefficient matrix applied to every pixel of a planar
// scanline, each product read from a table made once per coefficient (256 entries at 8
// bits, 65,536 at 16; at 32 bits the coefficient itself).
//
// Exports QEngMatrixMultCreateSMOBJDataStruct, QEngMatrixMultGetProcessPoint,
// QEngMatrixMultPix8_3x3, QEngMatrixMultPix8, QEngMatrixMultPix16_3x3, QEngMatrixMultPix16,
// QEngMatrixMultPix32, QEngSMOBJDataStructFree.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/colour/pwl.h"
#include "core/memory.h"
#include "qeng_format.h"
#include "qeng_matrix.h"
#include "qeng_messages.h"

namespace imgforge::colour {
namespace {

using Obj = QEngSMOBJDataStruct;

// Owns a coefficient stream for the length of a scope, so the early returns of creation need no
// close of their own.
struct IoClose {
    void operator()(QEngIO* io) const noexcept {
        if (io != nullptr) io->close(io);
    }
};
using IoPtr = std::unique_ptr<QEngIO, IoClose>;

// Frees the coefficient tables and the object (creation's clean-up).
void drop(Obj* o) {
    if (o == nullptr) return;
    // Goes over the whole table area and not only the tableSize slots in use. The object starts
    // zeroed, so slots not yet filled are null and a creation that stopped halfway is still freed
    // in full.
    for (float*& t : o->tables32) qeng_internal_free(t);
    qeng_internal_free(o);
}
struct ObjDrop {
    void operator()(Obj* o) const noexcept { drop(o); }
};

// One entry for each value a sample can take, so a sample is itself the index into a table and
// needs no range check.
std::size_t entries_for(int width) {
    return width == 8 ? 256 : width == 16 ? 65536 : 1;
}

// Output plane r is the sum over the input planes c of table r * columns + c, read at the sample
// of plane c. Planes lie one after another, so sample i of plane c is at c * pixels + i. A whole
// output plane is written before the next row reads the input, so the two buffers must not
// overlap.
template <class Sample, int Max>
int mult_int(Obj* o) {
    const auto* in = static_cast<const Sample*>(o->inBuffer);
    auto* out = static_cast<Sample*>(o->outBuffer);
    const std::size_t p = std::size_t(o->pixels);
    for (int r = 0; r < o->rows; ++r) {
        Sample* dst = out + std::size_t(r) * p;
        for (std::size_t i = 0; i < p; ++i) {
            // Summed in double, while the 3x3 form sums in float; the two can differ by one step
            // when a sum falls close to a half.
            double sum = 0;
            for (int c = 0; c < o->columns; ++c)
                sum += o->tables32[r * o->columns + c][in[std::size_t(c) * p + i]];
            // The range is tested before the cast, because converting a value the sample type
            // cannot hold is undefined. Inside the range, adding 0.5 and cutting off rounds to
            // nearest: with 8 bits 99.6 becomes 100, 300 becomes 255 and -3 becomes 0.
            dst[i] = sum > Max ? Sample(Max) : sum < 0 ? Sample(0) : Sample(sum + 0.5);
        }
    }
    return 1;
}

// The same product as mult_int for three planes in and three out, taken pixel by pixel with the
// three terms written out. It reads exactly nine tables, so it fits only a matrix of 3 rows and 3
// columns; QEngMatrixMultGetProcessPoint sees to that.
template <class Sample, int Max>
int mult_int_3x3(Obj* o) {
    const auto* in = static_cast<const Sample*>(o->inBuffer);
    auto* out = static_cast<Sample*>(o->outBuffer);
    const std::size_t p = std::size_t(o->pixels);
    float* const* t = o->tables32;
    const Sample* c0 = in;
    const Sample* c1 = in + p;
    const Sample* c2 = in + 2 * p;
    for (std::size_t i = 0; i < p; ++i) {
        // The three samples are taken before any output of this pixel is written, so inBuffer and
        // outBuffer may be the same buffer here, unlike in mult_int.
        const Sample a = c0[i], b = c1[i], c = c2[i];
        for (int r = 0; r < 3; ++r) {
            const float sum = t[3 * r][a] + t[3 * r + 1][b] + t[3 * r + 2][c];
            out[std::size_t(r) * p + i] =
                sum > float(Max) ? Sample(Max) : sum < 0 ? Sample(0) : Sample(sum + 0.5f);
        }
    }
    return 1;
}

// Numbers of a coefficient stream, read by "%f" (the engine's scanner stores doubles)
// until one fails; the tables hold them in single precision.
std::vector<float> read_numbers(QEngIO* io) {
    // A word that is not a number ends the list just as the end of the stream does. The caller
    // sees only how many values came before it.
    std::vector<float> v;
    double f = 0;
    while (QEngIOScanf(io, "%f", &f) == 1) v.push_back(float(f));
    return v;
}

}  // namespace
}  // namespace imgforge::colour

using namespace imgforge;
using namespace imgforge::colour;

extern "C" {

// Builds the object in one go: check the arguments, open the coefficients, read them, derive the
// row count, make one table per coefficient, then choose the multiply routine. The result goes
// back to the caller, who sets the buffers and releases it with QEngSMOBJDataStructFree. A failure
// gives null and leaves *rows at 0.
QEngSMOBJDataStruct* QEngMatrixMultCreateSMOBJDataStruct(const char* coefficients, int width,
                                                         int columns, int pixels, int* rows) {
    try {
        if (rows != nullptr) *rows = 0;
        // Zeroed memory matters: ObjDrop frees each table slot, so a slot must be null until it
        // holds a table.
        std::unique_ptr<Obj, ObjDrop> o(static_cast<Obj*>(qeng_internal_calloc(1, sizeof(Obj))));
        if (!o) {
            QEngError("QEngMatrixMultCreateSMOBJDataStruct: Cannot allocate space for "
                      "QEngSMOBJDataStruct\n");
            return nullptr;
        }
        if (coefficients == nullptr || columns < 1 || pixels < 0 ||
            (width != 8 && width != 16 && width != 32)) {
            QEngError("QEngMatrixMultCreateSMOBJDataStruct: Error reading matrix file\n");
            return nullptr;
        }
        // Declared before the stream so that it is destroyed after it; the stream is opened on
        // this string's own buffer.
        std::string text;
        IoPtr io;
        // A space marks the argument as the numbers themselves, such as "1 0 0 1"; without one it
        // is taken as a file name. A single coefficient therefore needs a space beside it to be
        // read as a number.
        if (std::strchr(coefficients, ' ') != nullptr) {
            text = coefficients;
            io.reset(QEngIO_Str(text.data(), intptr_t(text.size())));
            if (!io) {
                QEngError("Cannot reading matrix coefficients %s\n", coefficients);
                return nullptr;
            }
        } else {
            io.reset(QEngIO_FileName(coefficients, "r"));
            if (!io) {
                QEngError("Cannot open matrix coefficients file %s\n", coefficients);
                return nullptr;
            }
        }
        // One pass reads the numbers; counting first and reading again after a rewind, as
        // the numbers cannot change between the passes, gives the same values.
        const std::vector<float> values = read_numbers(io.get());
        const long long count = (long long)values.size();
        const long long nrows = count / columns;
        // The values must fill whole rows: with 3 columns, 9 values give 3 rows, while 10 leave a
        // remainder of 1 and are refused. An empty list has no remainder, so it needs the test for
        // zero rows.
        if (count % columns != 0 || nrows == 0) {
            QEngError("QEngMatrixMultCreateSMOBJDataStruct: Error reading matrix file\n");
            QEngError(" Total # values read in matrix file = %lld \n", count);
            QEngError(" #columns = %d must = #image parts\n", columns);
            QEngError("  #rows in matrix = ?? %lld \n", nrows);
            return nullptr;
        }
        // Each coefficient has one slot of a fixed area; more would write past it.
        if (count > QENG_SMOBJ_TABLE_SLOTS) {
            QEngError("QEngmatrixmultcreateSMOBJDataStruct: Error in reading matrix\n");
            QEngError(" matrix has %lld values, more than the %d allowed\n", count,
                      QENG_SMOBJ_TABLE_SLOTS);
            return nullptr;
        }
        o->columns = columns;
        o->pixels = pixels;
        o->rows = int32_t(nrows);
        o->width = width;
        o->tableSize = int32_t(count);
        const std::size_t entries = entries_for(width);
        for (long long k = 0; k < count; ++k) {
            float* t = static_cast<float*>(qeng_internal_malloc(entries * sizeof(float)));
            if (t == nullptr) {
                QEngError("Cannot allocate space for matrix coefficients table %lld\n", k);
                return nullptr;
            }
            // Stored in the object before it is filled, so the clean-up owns it if a later
            // allocation fails.
            o->tables32[k] = t;
            // Coefficients keep the order they were read in, row by row, which is the r * columns
            // + c the multiply routines use. With a coefficient of 0.5, entry 200 of its table
            // holds 100.
            const float coef = values[std::size_t(k)];
            if (entries == 1)
                t[0] = coef;
            else
                for (std::size_t v = 0; v < entries; ++v) t[v] = float(v) * coef;
        }
        // Must come last: it needs columns and rows to choose the routine, and it replaces the
        // sample width that sized the tables.
        if (QEngMatrixMultGetProcessPoint(o.get()) != 1) return nullptr;
        if (rows != nullptr) *rows = o->rows;
        return o.release();
    } catch (const std::bad_alloc&) {
        QEngError("QEngMatrixMultCreateSMOBJDataStruct: Cannot allocate space for "
                  "QEngSMOBJDataStruct\n");
        return nullptr;
    }
}

// Chooses the multiply routine from the sample width and the shape, and sets the function that
// frees the object. Call it while width still holds the bits of a sample; afterwards the field
// names the table area instead, which is what QEngSMOBJDataStructFree reads.
int QEngMatrixMultGetProcessPoint(QEngSMOBJDataStruct* obj) {
    if (obj == nullptr) return 1;
    const bool three = obj->columns == 3 && obj->rows == 3;
    switch (obj->width) {
        case 8: obj->process = three ? QEngMatrixMultPix8_3x3 : QEngMatrixMultPix8; break;
        case 16: obj->process = three ? QEngMatrixMultPix16_3x3 : QEngMatrixMultPix16; break;
        case 32: obj->process = QEngMatrixMultPix32; break;
        default:
            QEngError("Procedure QEngMatrixMultGetProcessPtr- Error unknown type %d \n",
                      obj->width);
            return 0;
    }
    obj->free = QEngSMOBJDataStructFree;
    obj->width = 32;  // the multiply keeps its tables in the third area
    return 1;
}

int QEngMatrixMultPix8_3x3(QEngSMOBJDataStruct* obj) {
    return obj == nullptr ? 0 : mult_int_3x3<std::uint8_t, 255>(obj);
}
int QEngMatrixMultPix8(QEngSMOBJDataStruct* obj) {
    return obj == nullptr ? 0 : mult_int<std::uint8_t, 255>(obj);
}
int QEngMatrixMultPix16_3x3(QEngSMOBJDataStruct* obj) {
    return obj == nullptr ? 0 : mult_int_3x3<std::uint16_t, 65535>(obj);
}
int QEngMatrixMultPix16(QEngSMOBJDataStruct* obj) {
    return obj == nullptr ? 0 : mult_int<std::uint16_t, 65535>(obj);
}

// Float planes need no table lookup, since each table has one entry, the coefficient. Results are
// neither clamped nor rounded, so values below 0 or above 1 pass through.
int QEngMatrixMultPix32(QEngSMOBJDataStruct* obj) {
    if (obj == nullptr) return 0;
    const auto* in = static_cast<const float*>(obj->inBuffer);
    auto* out = static_cast<float*>(obj->outBuffer);
    const std::size_t p = std::size_t(obj->pixels);
    for (int r = 0; r < obj->rows; ++r)
        for (std::size_t i = 0; i < p; ++i) {
            float sum = 0;
            for (int c = 0; c < obj->columns; ++c)
                sum += obj->tables32[r * obj->columns + c][0] * in[std::size_t(c) * p + i];
            out[std::size_t(r) * p + i] = sum;
        }
    return 1;
}

// Releases the tables, the curves and the object itself. A null object counts as success; on a 0
// return nothing has been freed.
int QEngSMOBJDataStructFree(QEngSMOBJDataStruct* obj) {
    if (obj == nullptr) return 1;
    // tableSize bounds the loop that frees the tables, so a value outside the area is refused
    // before any slot is touched.
    if (obj->tableSize < 0 || obj->tableSize > QENG_SMOBJ_TABLE_SLOTS) {
        QEngError(" Error in QEngSMOBJDataStructFree Unknown tablesize value %d \n",
                  obj->tableSize);
        return 0;
    }
    // width picks the area that holds the tables. Objects from creation have 32 here whatever
    // their sample size.
    float** area = obj->width == 8 ? obj->tables8 : obj->width == 16 ? obj->tables16
                 : obj->width == 32 ? obj->tables32 : nullptr;
    if (area == nullptr) {
        QEngError("Error in QEngSMOBJDataStructFree Unknown maxbits %d \n", obj->width);
        return 0;
    }
    for (int k = 0; k < obj->tableSize; ++k) qeng_internal_free(area[k]);
    // The curves go with the third area only, and must be freed before the object that holds their
    // slots.
    if (obj->width == 32) QEngFreePiecewiseLinTable(obj->curves);
    qeng_internal_free(obj);
    return 1;
}

}  // extern "C"
