// The barcode operation: a grey image of a UPC-A, Code 39 or PDF417 symbol made from its
// arguments alone, bars 0 and spaces 255, on the single-output shape. Exports the init point
// GenUPCInitPoint.
//
// Every line of a linear symbol is the same: the line is drawn once at set-up and copied. A
// PDF417 row's line is drawn when its first line is asked for and copied over its band.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/render/barcode_tables.h"
#include "ops/render/pdf417.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_shape.h"

namespace imgforge::render {
namespace {

using opkit::refuse;
namespace tables = barcode_tables;

// The widest line drawn: lines stay well within 31 bits of bytes.
constexpr std::int64_t max_width = std::int64_t{1} << 24;

const char* const barcode_args[] = {"data:s", "thickness:i", "height:i", "type:s",
                                    "columns:i", "security:i", "input:h", nullptr};
const char* const barcode_categories[] = {"annotation", "miscellaneous", nullptr};

struct BarcodeOp {
    opkit::OpHead head;
    std::vector<unsigned char> line;  // the line being copied: the symbol's, or its row's
    int thickness = 0;
    // PDF417 only (rows 0 otherwise).
    pdf417::Shape shape;
    std::vector<int> codewords;
    std::vector<unsigned char> modules;  // of the current row
    int lines_per_row = 0;
    int row = -1;                        // drawn in line
    std::int64_t lines = 0;              // written; a reset does not restart it
};

BarcodeOp& op_of(QEBase* b) { return opkit::op_of<BarcodeOp>(b); }

// Draws modules into line, thickness pixels each; the rest of line stays white.
void draw(std::vector<unsigned char>& line, const std::vector<unsigned char>& modules, int thickness) {
    std::fill(line.begin(), line.end(), 255);
    for (std::size_t k = 0; k < modules.size(); ++k)
        if (modules[k]) std::memset(line.data() + k * std::size_t(thickness), 0, std::size_t(thickness));
}

int line_work(QEBase* b, unsigned char* line) {
    BarcodeOp& op = op_of(b);
    if (op.shape.rows > 0) {
        const int row = int(std::min<std::int64_t>(op.lines / op.lines_per_row, op.shape.rows - 1));
        if (row != op.row) {
            pdf417::row_modules(op.codewords, op.shape, row, op.modules.data());
            draw(op.line, op.modules, op.thickness);
            op.row = row;
        }
        ++op.lines;
    }
    std::memcpy(line, op.line.data(), op.line.size());
    return 1;
}

// Appends a pattern of '0'/'1' modules ('1' a bar), inverted when asked.
void add_modules(std::vector<unsigned char>& m, const char* pattern, bool invert = false) {
    for (; *pattern != '\0'; ++pattern) m.push_back(static_cast<unsigned char>((*pattern == '1') != invert));
}

// UPC-A: twelve digits whose last is the check digit of the other eleven.
int upc_modules(QEngState* st, const std::string& data, std::vector<unsigned char>& m) {
    if (data.size() != 12) return refuse(st, msg::arguments, "UPC Code must be 12 digits long.");
    for (char c : data)
        if (c < '0' || c > '9') return refuse(st, msg::arguments, "UPC Code must be 12 digits long.");
    // GS1 check digit: the odd places (first, third, ...) weigh 3.
    int sum = 0;
    for (int k = 0; k < 11; ++k) sum += (data[std::size_t(k)] - '0') * (k % 2 == 0 ? 3 : 1);
    if ((10 - sum % 10) % 10 != data[11] - '0')
        return refuse(st, msg::arguments, "UPC check digit does not match the other eleven digits.");
    add_modules(m, "101");
    for (int k = 0; k < 6; ++k) add_modules(m, tables::upc_left[data[std::size_t(k)] - '0']);
    add_modules(m, "01010");
    for (int k = 6; k < 12; ++k) add_modules(m, tables::upc_left[data[std::size_t(k)] - '0'], true);
    add_modules(m, "101");
    return 1;
}

void code39_char(std::vector<unsigned char>& m, int index) {
    const char* w = tables::code39_widths[index];
    for (int e = 0; e < 9; ++e) m.insert(m.end(), w[e] == '2' ? 3 : 1, static_cast<unsigned char>(e % 2 == 0));
    m.push_back(0);  // the gap after each character
}

// Code 39: quiet zone, "*", the characters in upper case, "*", quiet zone; no check character.
int code39_modules(QEngState* st, const std::string& data, std::vector<unsigned char>& m) {
    std::vector<int> indices;
    for (char c : data) {
        const char u = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        const int k = tables::code39_index(u);
        if (k < 0) return refuse(st, msg::arguments, "Data must be [A-Z],[0-9],-,., ,$,/,+ or %");
        indices.push_back(k);
    }
    const int star = tables::code39_index('*');
    m.insert(m.end(), 11, 0);
    code39_char(m, star);
    for (int k : indices) code39_char(m, k);
    code39_char(m, star);
    m.insert(m.end(), 11, 0);
    return 1;
}

int init(BarcodeOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    opkit::Text data, type;
    int h_data = 0, h_thick = 0, h_height = 0, h_type = 0, h_cols = 0, h_sec = 0, h_input = 0;
    int thickness = 5, height = 200, columns = 4, security = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, barcode_args,
                          {{&h_data, &data},
                           {&h_thick, &thickness},
                           {&h_height, &height},
                           {&h_type, &type},
                           {&h_cols, &columns},
                           {&h_sec, &security},
                           {&h_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");

    QEHdrMethods methods{};
    if (QEHdrGetManager_Str("internal", "2.1", &methods) != 1)
        return refuse(st, msg::allocation, "Error getting header manager.");
    if (!h_data || !data) return fail(st, msg::arguments, 0, "No data entered.");
    if (thickness < 1) return refuse(st, msg::arguments, "Thickness must be at least 1.");
    if (height < 1) return refuse(st, msg::arguments, "Height must be at least 1.");

    const std::string text = data.get();
    const std::string kind = h_type && type ? type.get() : "UPC";
    std::vector<unsigned char> modules;
    int r = 1;
    if (kind == "UPC") {
        r = upc_modules(st, text, modules);
    } else if (kind == "Code39") {
        r = code39_modules(st, text, modules);
    } else if (kind == "PDF417") {
        if (text.empty()) return refuse(st, msg::arguments, "No data entered to encode.");
        pdf417::Shape& shape = op.shape;
        if (const char* why = pdf417::plan(text.size(), h_cols ? columns : 4, h_sec ? security : 0, shape))
            return refuse(st, msg::arguments, why);
        if (height < shape.rows) return refuse(st, msg::arguments, "PDF417 height must be at least its row count.");
        op.lines_per_row = height / shape.rows;
        height = shape.rows * op.lines_per_row;
        op.codewords = pdf417::codewords(reinterpret_cast<const unsigned char*>(text.data()), text.size(), shape);
        modules.assign(std::size_t(17 * shape.columns + pdf417::frame_modules), 0);
        op.modules = modules;
    } else {
        return refuse(st, msg::arguments, "Type must be UPC, PDF417 or Code39.");
    }
    if (r != 1) return r;
    const std::int64_t width = std::int64_t(modules.size()) * thickness;
    if (width > max_width) return refuse(st, msg::arguments, "The barcode is too wide.");

    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(methods, &made) != 1 || made == nullptr) return refuse(st, msg::allocation, "Error creating header.");
    op.head.out_header = made;
    QEngHeaderStruct& h = *made;
    h.dimCount = 2;
    h.dims[1] = std::uint32_t(height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    h.imageParts = 1;
    h.maskParts = 0;
    h.extraParts = 0;
    const unsigned depth = 8;
    opkit::Layout layout;
    if (!opkit::lay_out(h, &depth, std::uint32_t(width), 0, layout))
        return refuse(st, msg::arguments, "The barcode is too wide.");
    h.minimumChunk = std::uint32_t(layout.total_bytes);
    h.preferredChunk = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(layout.total_bytes) * 32, 0xffffffffu));

    op.thickness = thickness;
    op.line.assign(layout.total_bytes, 255);
    if (op.shape.rows == 0) draw(op.line, modules, thickness);

    b->workCallback.so = line_work;
    return QEBase_SO(b, made);
}

}  // namespace

extern "C" IMGFORGE_API int GenUPCInitPoint(QEngArgv argv, QEngState** state) {
    return opkit::run_op<BarcodeOp>(state, "genupc", {}, [&](BarcodeOp& op) { return init(op, argv); });
}

namespace {
constexpr int all_interleaves = 15;
}  // namespace

extern const QEngFuncDesc barcode_descriptor = opkit::Describe("barcode", "GenUPCInitPoint", GenUPCInitPoint)
                                                   .args(barcode_args)
                                                   .inputs(0)
                                                   .synchronous(false)
                                                   .interleaves(all_interleaves)
                                                   .about("Can generate a UPC, PDF417, or Code39 barcode",
                                                          "file://${QE_RELEASE}/doc/xml/qeng/barcode.xml")
                                                   .categories(barcode_categories);

}  // namespace imgforge::render
