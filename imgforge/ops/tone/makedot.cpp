// The makedot operation: writes a halftone dot file of one screen from a pattern (the
// order in which the cell's pixels turn on) and levels (the threshold of each step), the
// levels read from a file or spread evenly over the 8- or 16-bit range. No image input or
// output: the process call does the whole job. Exports the init point QEngMakeDot.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "halftonedots.h"
#include "qeng_argv.h"
#include "qeng_io.h"
#include "qeng_messages.h"

namespace imgforge::tone {
namespace {

struct IOClose {
    void operator()(QEngIO* io) const {
        if (io != nullptr) io->close(io);
    }
};
using IOPtr = std::unique_ptr<QEngIO, IOClose>;

struct MakeDotOp {
    QEngState state;
    int has_level;
    opkit::Text level;
    int has_pattern;
    opkit::Text pattern;
    int has_dot;
    opkit::Text dot;
    int bits16;
    int bits;
};

// Every number of a stream: runs of digits, any other byte parting them.
bool read_numbers(QEngIO* io, std::vector<std::int64_t>& numbers) {
    char buf[4096];
    bool in_number = false;
    std::int64_t v = 0;
    for (int n; (n = io->read(io, buf, int(sizeof buf))) > 0;)
        for (int k = 0; k < n; ++k) {
            if (buf[k] >= '0' && buf[k] <= '9') {
                v = std::min<std::int64_t>(v * 10 + (buf[k] - '0'), 0x7fffffff);
                in_number = true;
            } else if (in_number) {
                numbers.push_back(v);
                v = 0;
                in_number = false;
            }
        }
    if (in_number) numbers.push_back(v);
    return true;
}

int makedot_process(QEngState* st) {
    auto& op = *reinterpret_cast<MakeDotOp*>(st);
    std::vector<std::int64_t> pattern;
    {
        IOPtr io(op.has_pattern ? QEngIO_FileName(op.pattern.get(), "rb") : QEngIO_FD(0));
        if (!io) {
            QEngError("QEngMakeDot: Could not open: %s.\n", op.has_pattern ? op.pattern.get() : "stdin");
            return fail(st, msg::processing, -1, "QEngMakeDot: Bad pattern file.");
        }
        read_numbers(io.get(), pattern);
    }
    // Numbers missing at the end read as 0.
    const auto at = [](const std::vector<std::int64_t>& v, std::size_t k) { return k < v.size() ? v[k] : 0; };
    const std::int64_t levels = at(pattern, 0), height = at(pattern, 1), shift = at(pattern, 2);
    // A height below 1, or below the levels, leaves rows with no value.
    if (levels < 1 || height < 1 || levels < height) {
        QEngError("QEngMakeDot: Invalid pattern.\n");
        return fail(st, msg::processing, -1, "QEngMakeDot: Bad pattern file.");
    }
    std::vector<std::int64_t> given;
    if (op.has_level) {
        IOPtr io(QEngIO_FileName(op.level.get(), "rb"));
        if (!io) {
            QEngError("QEngMakeDot: Could not open %s.\n", op.level.get());
            return fail(st, msg::processing, -1, "QEngMakeDot: Bad level file.");
        }
        read_numbers(io.get(), given);
    }
    const int range = op.bits == 16 ? 65536 : 256;
    // Values missing from the pattern are 0, out of range: the pattern holds every value
    // the dot takes, so nothing is sized by levels alone.
    std::vector<std::int64_t> dot;
    for (std::int64_t i = 0; i < levels; ++i) {
        const std::int64_t v = at(pattern, std::size_t(3 + i));
        if (v < 1 || v > levels) {
            QEngError("QEngMakeDot: halftone value out of range, %d.\n", int(v));
            return fail(st, msg::processing, -1, "QEngMakeDot: Could not calculate the dot pattern.");
        }
        dot.push_back(op.has_level ? at(given, std::size_t(v - 1))
                                   : halftone::even_level(int(v - 1), int(levels), range));
    }
    IOPtr out(op.has_dot ? QEngIO_FileName(op.dot.get(), "wb") : QEngIO_FD(1));
    if (!out) return fail(st, msg::file_open, -1, "QEngMakeDot: Could not open %s\n", op.has_dot ? op.dot.get() : "stdout");
    std::string text = " " + std::to_string(levels) + ", " + std::to_string(height) + ", " + std::to_string(shift) + "\n";
    const std::int64_t width = levels / height;
    for (std::int64_t r = 0; r < height; ++r) {
        text += "    ";
        for (std::int64_t c = 0; c < width; ++c) {
            char num[24];
            std::snprintf(num, sizeof num, "%3lld", static_cast<long long>(dot[std::size_t(r * width + c)]));
            if (c > 0) text += ",";
            text += num;
        }
        text += "\n";
    }
    if (QEngIOWriteBytes(out.get(), text.data(), int(text.size())) != int(text.size()))
        return fail(st, msg::file_open, -1, "QEngMakeDot: Could not write %s\n", op.has_dot ? op.dot.get() : "stdout");
    return 1;
}

const char* const makedot_args[] = {"level:s", "pattern:s", "dot:s", "bits16:", nullptr};
const char* const makedot_categories[] = {"miscellaneous", nullptr};

int makedot_init(MakeDotOp& op, QEngArgv argv) {
    op.bits = 8;
    if (opkit::parse_args(argv, makedot_args,
                          {{&op.has_level, &op.level}, {&op.has_pattern, &op.pattern}, {&op.has_dot, &op.dot}, {&op.bits16}}) !=
        1)
        return opkit::refuse(&op.state, msg::arguments, "QEngMakeDot:  Error parsing arguments.");
    if (op.bits16) op.bits = 16;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngMakeDot(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<MakeDotOp>(state, "QEngMakeDot", makedot_process,
                                          [&](MakeDotOp& op) { return makedot_init(op, argv); });
}

extern const QEngFuncDesc makedot_descriptor =
    opkit::Describe("makedot", "QEngMakeDot", QEngMakeDot)
        .args(makedot_args)
        .inputs(0)
        .outputs(0)
        .synchronous(false)
        .interleaves(15)
        .about("makes a compound halftone dot from a pattern and level file", "file://${QE_RELEASE}/doc/xml/qeng/makedot.xml")
        .categories(makedot_categories);

}  // namespace imgforge::tone
