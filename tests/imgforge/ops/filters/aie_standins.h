// Stand-ins of the enhancement analyses for the tests of aie and aieClassic: each records
// the parameters it was given and answers, once the image's last line has come, with one
// record whose fields the test sets (RecordBuilder). "aieinfoClassic" takes the classic
// analysis's arguments; "aieinfo" and "jpegdetect" take theirs and any number of inputs,
// the first image input giving the height.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_memory.h"
#include "qeng_state.h"

namespace aiestandin {

using optest::Bytes;

// The record the stand-in answers with, and what it was given.
struct Record {
    std::vector<std::string> texts;
    // Points into the strings of texts, so any change to texts means rebuilding this list; install
    // does both in that order.
    std::vector<const char*> specs;
    Bytes bytes;
    optest::HeaderPtr header;  // made on first use, outside any allocation walk's failures
};

// A copy of the record's header, as the stand-in's output header: null when memory runs out.
inline QEngHeaderStruct* header_copy(Record& r) {
    if (!r.header) r.header = optest::info_header(r.specs, r.bytes.size());
    return r.header->copy(r.header.get());
}
// The record classic_init answers with and the default target of install. Being a function static,
// it keeps its contents from one test to the next until install replaces them.
inline Record& record() {
    static Record r;
    return r;
}
// One entry per init call, in call order. Entries pile up across runs, so a test that looks at
// positions or counts has to clear the list first.
inline std::vector<std::string>& given() {
    static std::vector<std::string> g;
    return g;
}

// state must stay the first member, because the engine's QEngState pointer is cast straight to
// StandIn. The memory comes from QEngAllocState and no constructor runs, which is why the record
// bytes are held through a pointer. The init functions never assign lines or the last list slots,
// so they count on that memory being zeroed.
struct StandIn {
    QEngState state;
    QEngChunk in_chunk, in_second, out_chunk;
    QEngChunk* in_list[3];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int height, lines;
    Bytes* data;
};

// Counts incoming lines and answers on the call that reaches the height. With 17 lines fed in
// fives, the counts are 5, 10, 15 and 17, and the fourth call delivers the record. The output
// chunk borrows the bytes of s->data, which live until standin_end.
inline int standin_process(QEngState* st) {
    auto* s = reinterpret_cast<StandIn*>(st);
    s->out_chunk = QEngChunk{};
    s->lines += s->in_chunk.lines;
    if (s->in_chunk.lines > 0 && s->lines >= s->height) {
        s->out_chunk.data = s->data->data();
        s->out_chunk.bytes = int(s->data->size());
        s->out_chunk.lines = 1;
        s->out_chunk.flags = QENG_CHUNK_LAST;
    }
    return 1;
}
// The header may be null if its copy failed in init. The state goes last, since s lies inside that
// memory.
inline int standin_end(QEngState* st) {
    auto* s = reinterpret_cast<StandIn*>(st);
    if (s->headers[0] != nullptr) s->headers[0]->free(s->headers[0]);
    delete s->data;
    return QEngFreeState(st);
}

// Parses the arguments, logs them as one line of text, then sets up the state. The words come in a
// fixed order whatever the order of the arguments, for example "aieinfoClassic debug config=a
// disable=b c".
inline int classic_init(QEngArgv argv, QEngState** state) {
    int has_input = 0, debug = 0, has_config = 0, has_log = 0, has_disable = 0, n = 0;
    void* input = nullptr;
    char *config = nullptr, *log = nullptr;
    char** disable = nullptr;
    // The result is held back until the end: 1 is success, 0 is reported as out of memory and
    // anything else as bad arguments. The call is thus logged and the parsed texts freed even when
    // parsing failed.
    const int r = QEngParseArgs(argv, "input:h", &has_input, &input, "debug:", &debug, "config:s", &has_config,
                                &config, "log:s", &has_log, &log, "disable:#s", &has_disable, &n, &disable,
                                QENG_ARGV_END);
    std::string call = "aieinfoClassic";
    if (debug) call += " debug";
    if (has_config) call += std::string(" config=") + (config != nullptr ? config : "");
    if (has_log) call += std::string(" log=") + (log != nullptr ? log : "");
    if (has_disable) {
        call += " disable=";
        // The list and its strings belong to this function after parsing, so each string is freed
        // once copied and the array after them. Either can be null after a failed allocation.
        for (int k = 0; disable != nullptr && k < n; ++k) {
            call += (k ? " " : "") + std::string(disable[k] != nullptr ? disable[k] : "");
            qeng_internal_free(disable[k]);
        }
        qeng_internal_free(disable);
    }
    qeng_internal_free(config);
    qeng_internal_free(log);
    given().push_back(call);
    // The parsed texts are already freed here, so returning leaks nothing of them.
    if (QEngAllocState(state, sizeof(StandIn)) != 1) return 0;
    auto* s = reinterpret_cast<StandIn*>(*state);
    s->in_list[0] = &s->in_chunk;
    s->out_list[0] = &s->out_chunk;
    s->state.inChunks = s->in_list;
    s->state.outChunks = s->out_list;
    s->state.outHeaders = s->headers;
    s->state.processPoint = standin_process;
    // Set before the later failure returns, so that ending the state releases the data and header
    // made below.
    s->state.endPoint = standin_end;
    s->data = new Bytes(record().bytes);
    // The "h" argument arrives as an array of header pointers, the first being the image. Without
    // one the height is 0.
    auto* in = has_input ? static_cast<QEngHeaderStruct**>(input)[0] : nullptr;
    s->height = in != nullptr ? int(in->dims[1]) : 0;
    s->headers[0] = header_copy(record());
    if (s->headers[0] == nullptr || r == 0) return QEngSetError(*state, 0, "QE-06: aieinfoClassic stand-in: out of memory");
    return r == 1 ? 1 : QEngSetError(*state, -1, "QE-02: aieinfoClassic stand-in: bad arguments");
}

// Must list the same specs as the QEngParseArgs call in classic_init; the null ends the list.
inline const char* const classic_args[] = {"input:h", "debug:", "config:s", "log:s", "disable:#s", nullptr};

// Builds the record field by field.
class RecordBuilder {
public:
    // Fits the text to exactly count bytes, padding with NULs or cutting. "ab" with count 4 adds
    // the spec "name:4c" and the bytes a, b, 0, 0.
    RecordBuilder& text(const char* name, const std::string& t, int count) {
        add(name, std::to_string(count) + "c");
        std::string v = t;
        v.resize(std::size_t(count), '\0');
        bytes_.insert(bytes_.end(), v.begin(), v.end());
        return *this;
    }
    // Values are stored in native byte order straight after the previous field, with no alignment
    // padding. Two values give "name:2i" and 8 bytes.
    RecordBuilder& ints(const char* name, const std::vector<int>& v) {
        add(name, std::to_string(v.size()) + "i");
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        bytes_.insert(bytes_.end(), p, p + v.size() * 4);
        return *this;
    }
    // An "f" field holds 8-byte doubles, so one value adds "name:1f" and 8 bytes.
    RecordBuilder& reals(const char* name, const std::vector<double>& v) {
        add(name, std::to_string(v.size()) + "f");
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        bytes_.insert(bytes_.end(), p, p + v.size() * 8);
        return *this;
    }
    void install(Record& into = record()) {
        into.texts = specs_;
        into.specs.clear();
        for (const std::string& s : into.texts) into.specs.push_back(s.c_str());
        into.bytes = bytes_;
        into.header.reset();
    }
    // The record as the correctors' information input, for running them by hand.
    const Bytes& bytes() const { return bytes_; }

private:
    void add(const char* name, const std::string& type) { specs_.push_back(std::string(name) + ":" + type); }
    std::vector<std::string> specs_;
    Bytes bytes_;
};


// "aieinfo" and "jpegdetect": the parameters as "name=value" words; the record of the
// name's own builder.
inline Record& named_record(const std::string& op) {
    // Any name other than "jpegdetect" gets the aieinfo record. Both are separate from record(),
    // so install needs one of these passed to it.
    static Record info, detect;
    return op == "jpegdetect" ? detect : info;
}

// Under an allocation failure the parser may leave a list or text null.
inline std::string texts_of(int n, char** list) {
    // Joins the texts with spaces and frees the strings and the array, so the list must not be
    // used afterwards.
    std::string t;
    if (list == nullptr) return t;
    for (int k = 0; k < n; ++k) {
        t += (k ? " " : "") + std::string(list[k] != nullptr ? list[k] : "");
        qeng_internal_free(list[k]);
    }
    qeng_internal_free(list);
    return t;
}

inline int analysis_process(QEngState* st) {
    auto* s = reinterpret_cast<StandIn*>(st);
    s->out_chunk = QEngChunk{};
    // Input 0 is the image (the reduced copy for aieinfo, its JPEG record input 1).
    QEngChunk* image = s->in_list[0];
    // Lines of the second input are not counted, so the record's timing depends on the image
    // alone.
    s->lines += image->lines;
    if (image->lines > 0 && s->lines >= s->height && s->height > 0) {
        s->out_chunk.data = s->data->data();
        s->out_chunk.bytes = int(s->data->size());
        s->out_chunk.lines = 1;
        s->out_chunk.flags = QENG_CHUNK_LAST;
        // Makes the answer a single one: the test above needs a height over 0, so later calls
        // leave the output empty. An analysis started without inputs has height 0 from the outset
        // and never answers.
        s->height = 0;
    }
    return 1;
}

// Shared by both operators; op selects the argument set, the record and the name in the log and
// messages. A call might be logged as "jpegdetect info config=a inputs=1".
inline int analysis_init(QEngArgv argv, QEngState** state, const char* op) {
    int has_input = 0, debug = 0, forcelce = 0, info = 0, has_config = 0, has_load = 0, has_disable = 0,
        has_log = 0, n_config = 0, n_load = 0, n_disable = 0;
    void* input = nullptr;
    void* logfptr = nullptr;
    char** config = nullptr;
    char** load = nullptr;
    char** disable = nullptr;
    std::string call = op;
    int r = 0;
    // Here config is one string, while aieinfo takes a list, so the two need separate parse calls.
    if (std::string(op) == "jpegdetect") {
        char* one = nullptr;
        r = QEngParseArgs(argv, "input:h", &has_input, &input, "debug:", &debug, "info:", &info, "config:s",
                          &has_config, &one, QENG_ARGV_END);
        if (debug) call += " debug";
        if (info) call += " info";
        if (has_config) call += std::string(" config=") + (one != nullptr ? one : "");
        qeng_internal_free(one);
    } else {
        r = QEngParseArgs(argv, "input:h", &has_input, &input, "debug:", &debug, "forcelce:", &forcelce,
                          "logfptr:v", &has_log, &logfptr, "config:#s", &has_config, &n_config, &config, "load:#s",
                          &has_load, &n_load, &load, "disable:#s", &has_disable, &n_disable, &disable, QENG_ARGV_END);
        if (debug) call += " debug";
        if (forcelce) call += " forcelce";
        if (has_log) {
            call += logfptr != nullptr ? " logfptr=stream" : " logfptr=null";
            // Leaves a line in the stream, so a test can tell that the pointer passed on is the
            // usable log file.
            if (logfptr != nullptr) std::fputs("stand-in analysis\n", static_cast<std::FILE*>(logfptr));
        }
        if (has_config) call += " config=" + texts_of(n_config, config);
        if (has_load) call += " load=" + texts_of(n_load, load);
        if (has_disable) call += " disable=" + texts_of(n_disable, disable);
    }
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    // The header array ends with a null pointer, and the count is what the log shows as inputs=.
    int inputs = 0;
    while (has_input && headers != nullptr && headers[inputs] != nullptr) ++inputs;
    call += " inputs=" + std::to_string(inputs);
    given().push_back(call);
    if (QEngAllocState(state, sizeof(StandIn)) != 1) return 0;
    auto* s = reinterpret_cast<StandIn*>(*state);
    s->in_list[0] = &s->in_chunk;
    // Left null for a single input, which ends the list after the image.
    s->in_list[1] = inputs > 1 ? &s->in_second : nullptr;
    s->out_list[0] = &s->out_chunk;
    s->state.inChunks = s->in_list;
    s->state.outChunks = s->out_list;
    s->state.outHeaders = s->headers;
    s->state.processPoint = analysis_process;
    s->state.endPoint = standin_end;
    Record& rec = named_record(op);
    s->data = new Bytes(rec.bytes);
    s->height = inputs > 0 ? int(headers[0]->dims[1]) : 0;
    s->headers[0] = header_copy(rec);
    if (s->headers[0] == nullptr || r == 0) return QEngSetError(*state, 0, "QE-06: %s stand-in: out of memory", op);
    return r == 1 ? 1 : QEngSetError(*state, -1, "QE-02: %s stand-in: bad arguments", op);
}

// The engine's init signature has no room for a name, so these wrappers supply it.
inline int aieinfo_init(QEngArgv argv, QEngState** state) { return analysis_init(argv, state, "aieinfo"); }
inline int jpegdetect_init(QEngArgv argv, QEngState** state) { return analysis_init(argv, state, "jpegdetect"); }
// Keep in step with the parse call in the aieinfo branch of analysis_init.
inline const char* const aieinfo_args[] = {"input:h",  "debug:",  "forcelce:",  "logfptr:v",
                                           "config:#s", "load:#s", "disable:#s", nullptr};
inline const char* const jpegdetect_args[] = {"input:h", "debug:", "info:", "config:s", nullptr};

// Stores the name and args pointers without copying, so both must outlive the descriptor, as the
// constant arrays above do. Fields not set here stay zero.
inline QEngFuncDesc describe(const char* name, QEngInitPoint init, const char* const* args, int inputs) {
    QEngFuncDesc x{};
    x.name = name;
    x.initFunc = init;
    x.argSpecs = args;
    x.numInputs = inputs;
    x.numOutputs = 1;
    x.synchronous = 1;
    return x;
}

}  // namespace aiestandin
