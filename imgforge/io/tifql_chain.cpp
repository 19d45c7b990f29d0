// The qerun pipeline of the layered TIFF writer and its job description.
#include "io/tifql_chain.h"

#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_messages.h"

namespace imgforge::io::tiffql {

namespace {

template <class T>
QEngWord word(T* p) {
    return reinterpret_cast<QEngWord>(p);
}

}  // namespace

std::string message_of(QEngState* s, const char* otherwise) {
    const char* m = s != nullptr ? QEngGetErrorMsg(s) : nullptr;
    return m != nullptr && *m ? m : otherwise;
}

Chain::~Chain() {
    if (sub_ == nullptr) return;
    if (!started_) {
        QEngAbsoluteCallEnd(sub_);
        return;
    }
    // The runner asks for its end to be repeated while a stage reports on closing.
    for (int k = 0; k < 8 && QEngCallEnd(sub_) == -1; ++k) {
    }
}

int Chain::start(const std::vector<std::string>& words, QEngHeaderStruct* in, std::string& why) {
    own_ = {"qerun"};
    own_.insert(own_.end(), words.begin(), words.end());
    for (std::string& w : own_) list_.push_back(w.data());
    count_ = int(list_.size());
    inputs_[0] = in;
    const QEngWord argv[] = {word("argv:iv"), word(&count_), word(list_.data()), 0,
                             word("progname:s"), word("qerun"), 0,
                             word("input:h"), word(inputs_), 0, QENG_ARGV_END};
    const int r = QEngCallInitByName("qerun", const_cast<QEngWord*>(argv), &sub_);
    started_ = r == 1;
    if (r != 1 || sub_ == nullptr || sub_->inChunks == nullptr || sub_->inChunks[0] == nullptr ||
        sub_->numOutputs < 1 || sub_->outHeaders == nullptr || sub_->outHeaders[0] == nullptr) {
        why = message_of(sub_, "QE-09: qerun could not be started.");
        return r == 1 ? -1 : r;
    }
    return 1;
}

int Chain::feed(const unsigned char* data, std::uint64_t bytes, std::uint32_t rows, bool last, std::string& why) {
    if (bytes > max_chunk_bytes) {
        why = "QE-04: Too many bytes for one chunk.";
        return -1;
    }
    // One call with the rows; after the last rows, calls without input until the pipeline
    // says it is done.
    for (int drain = 0; drain < 1000; ++drain) {
        QEngChunk c{};
        if (drain == 0 && rows > 0) {
            c.data = const_cast<unsigned char*>(data);
            c.bytes = c.capacity = int(bytes);
            c.lines = int(rows);
        }
        if (last) c.flags = QENG_CHUNK_LAST;
        *sub_->inChunks[0] = c;
        const int p = QEngCallProcess(sub_);
        if (p != 1 && p != 2) {
            why = message_of(sub_, "QE-09: The pipeline failed.");
            return -1;
        }
        int flags = 0;
        if (sub_->outChunks != nullptr && sub_->outChunks[0] != nullptr) {
            const QEngChunk& o = *sub_->outChunks[0];
            if (o.bytes > 0 && o.data != nullptr) out_.insert(out_.end(), o.data, o.data + o.bytes);
            flags = o.flags;
        }
        if (!last || p == 2 || (flags & QENG_CHUNK_LAST) != 0) break;
    }
    return 1;
}

}  // namespace imgforge::io::tiffql
