// The qerun runner of the layered TIFF reader, writer and job description.
#include "io/tifql_chain.h"

#include <algorithm>

#include "core/messages.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_messages.h"

namespace imgforge::io::tiffql {

namespace {

// qerun's end returns -1 while a stage still reports on closing; it is asked again, a
// bounded number of times.
constexpr int end_calls = 8;

// An argument list mixes names, strings, arrays and pointers in one word type. Only the address
// goes in, so whatever it points to has to outlive its use by the engine.
template <class T>
QEngWord word(T* p) {
    return reinterpret_cast<QEngWord>(p);
}

std::string coded(msg m, const char* text) { return std::string(msg_prefix(m)) + ": " + text; }

}  // namespace

std::string message_of(QEngState* s, const char* otherwise) {
    // An empty message counts as none, as does a null state, so the caller gets its own text
    // instead of a blank one.
    const char* m = s != nullptr ? QEngGetErrorMsg(s) : nullptr;
    return m != nullptr && *m ? m : otherwise;
}

Chain::~Chain() {
    if (sub_ == nullptr) return;
    // started_ tells the two ways of closing apart: a state whose init did not return 1 gets the
    // absolute end, once, while a started one gets the repeated end below.
    if (!started_) {
        QEngAbsoluteCallEnd(sub_);
        return;
    }
    for (int k = 0; k < end_calls && QEngCallEnd(sub_) == -1; ++k) {
    }
}

// The argument list carries addresses of count_, list_ and inputs_, which is why these are members
// and not locals. Open a Chain once: list_ is only appended to, and sub_ is overwritten.
int Chain::open(const std::vector<std::string>& words, const std::vector<QEngHeaderStruct*>& inputs, bool output) {
    own_ = {"qerun"};
    own_.insert(own_.end(), words.begin(), words.end());
    // The pointers are taken only after own_ is complete, because growing the vector could move
    // the strings and leave list_ dangling.
    for (std::string& w : own_) list_.push_back(w.data());
    count_ = int(list_.size());
    inputs_ = inputs;
    // The header list has no count beside it; this null marks its end.
    inputs_.push_back(nullptr);
    output_ = output;
    std::vector<QEngWord> argv = {word("argv:iv"), word(&count_), word(list_.data()), 0,
                                  word("progname:s"), word("qerun"), 0};
    if (!inputs.empty()) argv.insert(argv.end(), {word("input:h"), word(inputs_.data()), 0});
    argv.push_back(QENG_ARGV_END);
    const int r = QEngCallInitByName("qerun", argv.data(), &sub_);
    // Set before the checks below, so a chain that started but lacks an input or output slot is
    // still closed by the regular end.
    started_ = r == 1;
    if (r != 1 || sub_ == nullptr) {
        failed_ = ChainStep::start;
        // A result of 1 with no state becomes -1, since callers read 1 as success.
        return r == 1 ? -1 : r;
    }
    // Stop at the list's end: a runner with fewer inputs than headers has no slot past it.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (sub_->inChunks == nullptr || sub_->inChunks[i] == nullptr) {
            failed_ = ChainStep::input;
            return -1;
        }
    // header() and call() rely on this check: header() reads outHeaders[0] without testing it.
    if (output && (sub_->numOutputs < 1 || sub_->outHeaders == nullptr || sub_->outHeaders[0] == nullptr)) {
        failed_ = ChainStep::output;
        return -1;
    }
    return 1;
}

int Chain::start(const std::vector<std::string>& words, QEngHeaderStruct* in, std::string& why) {
    const int r = open(words, {in}, true);
    if (r != 1) why = message(coded(msg::processing, "qerun could not be started.").c_str());
    return r;
}

std::string Chain::message(const char* otherwise) const {
    // A stage's recorded message comes first, then the runner's own text, and the caller's
    // fallback last.
    if (!own_why_.empty()) return message_of(sub_, own_why_.c_str());
    return message_of(sub_, otherwise);
}

int Chain::call(const std::vector<QEngChunk>& chunks) {
    // Only the chunk descriptions are copied, not the rows, so the row memory must stay valid
    // through the process call. There may be no more chunks than inputs given to open, which
    // checked just those slots.
    for (std::size_t i = 0; i < chunks.size(); ++i) *sub_->inChunks[i] = chunks[i];
    // Cleared on each call, so a last mark from an earlier call cannot end the chain now.
    last_out_ = false;
    const int p = QEngCallProcess(sub_);
    if (p != 1 && p != 2) {
        failed_ = ChainStep::process;
        return p;
    }
    if (output_ && sub_->outChunks != nullptr && sub_->outChunks[0] != nullptr) {
        const QEngChunk& o = *sub_->outChunks[0];
        if (o.bytes > 0 && o.data != nullptr) out_.insert(out_.end(), o.data, o.data + o.bytes);
        last_out_ = (o.flags & QENG_CHUNK_LAST) != 0;
    }
    return p;
}

bool Chain::drain(std::size_t inputs) {
    QEngChunk empty{};
    empty.flags = QENG_CHUNK_LAST;
    // Each input gets an empty chunk marked last, as no input has rows left by now.
    const std::vector<QEngChunk> chunks(inputs, empty);
    for (int k = 0; k < max_drain_calls; ++k) {
        const int p = call(chunks);
        if (p != 1 && p != 2) return false;
        if (p == 2 || last_out_) return true;
    }
    // A chain still busy after so many calls would hand on a part of its image as all of it.
    failed_ = ChainStep::drain;
    own_why_ = coded(msg::processing, "The chain did not finish within 1000 calls after its last rows.");
    return false;
}

int Chain::feed(const unsigned char* data, std::uint64_t bytes, std::uint32_t rows, bool last, std::string& why) {
    if (bytes > max_chunk_bytes) {
        failed_ = ChainStep::chunk;
        why = coded(msg::input_format, "Too many bytes for one chunk.");
        return -1;
    }
    QEngChunk c{};
    if (rows > 0) {
        c.data = const_cast<unsigned char*>(data);
        c.bytes = c.capacity = int(bytes);
        c.lines = int(rows);
    }
    if (last) c.flags = QENG_CHUNK_LAST;
    const int p = call({c});
    // Draining is needed only if the last rows went in and the chain has reported its end neither
    // by a result of 2 nor by a last mark on its output.
    const bool ok = (p == 1 || p == 2) && (!last || p == 2 || last_out_ || drain(1));
    if (!ok) {
        why = message(coded(msg::processing, "The pipeline failed.").c_str());
        return -1;
    }
    return 1;
}

bool Chain::run(const std::vector<ChainInput>& inputs, std::uint64_t piece) {
    std::uint64_t rows = 0;
    // A piece of 0 would never advance fed, and the loop below would not end.
    piece = std::max<std::uint64_t>(piece, 1);
    for (const ChainInput& in : inputs) {
        rows = std::max(rows, in.rows);
        // A chunk counts its bytes in an int.
        if (in.row_bytes > max_chunk_bytes) {
            failed_ = ChainStep::chunk;
            own_why_ = coded(msg::input_format, "Too many bytes for one chunk.");
            return false;
        }
        // The limit was checked against row_bytes just above, so the quotient is at least 1 and
        // piece cannot drop to 0.
        if (in.row_bytes > 0) piece = std::min(piece, max_chunk_bytes / in.row_bytes);
    }
    std::vector<QEngChunk> chunks(inputs.size());
    for (std::uint64_t fed = 0; fed < rows;) {
        const std::uint64_t n = std::min(piece, rows - fed);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const ChainInput& in = inputs[i];
            QEngChunk& c = chunks[i];
            c = QEngChunk{};
            // Inputs may differ in length. With 10 and 4 rows and a piece of 3, the calls take 3,
            // 3, 3 and 1 rows of the first input but 3, 1, 0 and 0 of the second, which is marked
            // last from the second call on.
            const std::uint64_t k = fed < in.rows ? std::min(n, in.rows - fed) : 0;
            if (k > 0) {
                c.data = const_cast<unsigned char*>(in.data) + fed * in.row_bytes;
                c.lines = int(k);
                c.bytes = c.capacity = int(k * in.row_bytes);
            }
            if (fed + n >= in.rows) c.flags = QENG_CHUNK_LAST;
        }
        fed += n;
        const int p = call(chunks);
        if (p == 2) return true;
        if (p != 1) return false;
        // A last mark on the output counts only once all rows are in; before that, only a result
        // of 2 ends the run early.
        if (fed >= rows && last_out_) return true;
    }
    // Also reached directly when no input has rows, so the chain still gets its end mark.
    return drain(inputs.size());
}

}  // namespace imgforge::io::tiffql
