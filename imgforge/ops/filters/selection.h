// Selection texts and their mask rasteriser (selection.cpp): a region of an image given as
// polygons, bit masks and run lists, read once and drawn row by row as one 8-bit value per
// pixel, optionally inverted ("Out") and blurred. Used by the selections operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qeng_layout.h"

namespace imgforge::selection {

enum class Kind { polygon = 1, run_list = 2, bit_mask = 3 };

struct Point {
    double x, y;
};

// One pair of consecutive polygon points. Products of a column and a row span more than 64
// bits once points lie far outside the image, so the line constant b is held in 128.
struct Edge {
    std::int64_t dy = 0, dx = 0;
    __int128 b = 0;
    std::int64_t first_row = 0, end_row = 0;
    int next = -1;  // the next edge by first row, -1 at the end
};

struct SelectionElement {
    Kind kind = Kind::polygon;
    bool active = false;
    bool exclude = false;
    double x0 = 0, y0 = 0, x1 = 1, y1 = 1;  // bounds, fractional

    // Polygon ("Poly", "Rect").
    std::vector<Point> points;
    std::vector<Edge> edges;
    int first_edge = -1;
    std::int64_t first_row = 0, last_row = 0;

    // Bit mask.
    std::vector<std::uint8_t> bytes;
    std::int64_t x = 0, y = 0, count = 0, rows = 0, row_bytes = 0, bits = 0;

    // Run list ("TransMask"): per record n, y, then 2n reals.
    std::vector<double> records;
    std::vector<std::size_t> record_at;  // where each record read starts
    double band = 0;
    std::int64_t record_room = 0, pair_room = 0;  // from the head
    std::size_t current = 0;                       // index of the current record
    double band_end = 0;
};

struct SelectionBlur {
    int c = 0, e = 0, d = 0;
    int width = 0;
    std::vector<std::uint8_t> rows;     // c + 1 rows of width bytes
    std::vector<std::uint8_t*> order;   // c row pointers, oldest first
    std::uint8_t* drawn = nullptr;      // the row being drawn in
    std::vector<std::uint8_t> table;    // c x c + 1 values
    std::vector<int> counts;            // columns -e .. width + d - 1
    std::vector<std::uint8_t> last;     // the last answer, width bytes
    int last_first = 0, last_count = -1, last_any = 0;
    bool any_known = false;  // last_any was worked out for the current answer
    static constexpr std::size_t dirty_most = 64;
    std::vector<std::pair<int, int>> dirty;  // columns whose counts the last row changed
    bool primed = false;
    bool leaving = false;  // order[c - 1] is still counted and leaves with the next row
};

struct Selection {
    std::vector<SelectionElement> elements;  // rendering order
    double x0 = 0, y0 = 0, x1 = 1, y1 = 1;   // frame
    int width = 0, height = 0;
    int blur_amount = 0;
    SelectionBlur blur;
    bool out = false;
    std::uint8_t inside = 255, outside = 0;
    std::vector<std::int64_t> crossings;  // room for the largest polygon's points
    int active = 0;
    std::size_t largest = 0;
};

struct SelectionRegion {
    const char* text = nullptr;  // the caller's; not owned
    Selection sel;
    QEngFWin bounds{};
    QEngWin window{};
    bool bounded = true;  // false: no element gave a box (only Exclude polygons)
};

// The blur's kernel size for an image of width x height pixels in the frame; 0: no blur.
// -1 when the kernel could not be held (its tables would pass 1 GiB).
int blur_kernel(double width, double height, double frame_w, double frame_h, int blur);

// The blur's value table for kernel size c: t[k] for k non-zero values of c x c.
std::vector<std::uint8_t> blur_table(int c);

// Reads the selection (text itself when it holds a white-space character, else the file of
// that name), prepares it for an image of width x height pixels in the frame and computes
// its bounds and pixel window. Null when the file cannot be read, the blur cannot be held
// or memory runs out.
std::unique_ptr<SelectionRegion> sel_create(const char* text, int width, int height, const QEngFWin& frame,
                                            int blur, std::uint8_t inside, std::uint8_t outside);

// Writes the selection values of image row y (width bytes) into row; rows are asked for in
// increasing order, each once. 0 when the row holds one value throughout (untouched), else 1.
int sel_get_row(SelectionRegion& region, std::uint8_t* row, int y);
// The same for columns first .. first + count - 1 of the row only (the others are left as
// they are, or hold anything): every row of the pass must be asked for the same columns.
// With blur the untouched test is over those columns.
int sel_get_row(SelectionRegion& region, std::uint8_t* row, int y, int first, int count);

// The values of columns first .. first + count - 1 of row y, as the second sel_get_row gives
// them (the same rules), read in place: the pointer is row + first, or the blur's own answer
// for those columns, and holds until the next call. No untouched test is made.
const std::uint8_t* sel_row_values(SelectionRegion& region, std::uint8_t* row, int y, int first, int count);

// Ends a region (the text stays the caller's).
void sel_free(SelectionRegion* region);

}  // namespace imgforge::selection
