// The chain runner (QERun): runs a chain of engine operations given as a command line, the
// way a shell runs a pipeline of programs. ":" words separate the stages; a stage reads
// images from the runner's inputs or the stage before it, then standard input, then its
// "-infile" files, and writes the outputs it does not pass on to standard output and its
// "-outfile" files. Each stage may get automatic formatting in front of it.
//
// There is no graph and no thread: every process call makes one pass over the stages, each
// stage taking one chunk per input and handing its output chunks on at once, so a chunk an
// operation gives out is read by the next stage before that operation runs again. A pass
// keeps a copy of what every stage produced ("snapshot"), so a stage that produced nothing
// is never read twice; without inputs or outputs of its own the runner repeats passes
// until the chain is done.
#include "flow/qerun.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "flow/flowkit.h"
#include "flow/formats.h"
#include "qeng_argv.h"
#include "qeng_cmdline.h"
#include "qeng_desc.h"
#include "qeng_env.h"
#include "qeng_flowops.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qflow.h"

namespace imgforge::flow {

std::vector<std::string> split_run_words(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto quote = [](char c) { return c == '"' || c == '\''; };
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && blank(text[i])) ++i;
        if (i >= n) break;
        if (quote(text[i])) {
            const std::size_t close = text.find(text[i], i + 1);
            if (close != std::string_view::npos) {
                words.emplace_back(text.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
        }
        std::string word;
        while (i < n && !blank(text[i])) {
            if (quote(text[i])) {
                const std::size_t close = text.find(text[i], i + 1);
                if (close == std::string_view::npos) {
                    ++i;  // no partner: the quote is dropped
                    continue;
                }
                word.append(text.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            word += text[i++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

const char* image_suffix(int number) {
    switch (number) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

namespace {

constexpr const char* default_progname = "qeRun(QEngine)";
// Passes in a row that move nothing before a chain counts as stuck; a sound chain moves
// a line, a chunk or a flag within a few passes.
constexpr int stall_passes = 1000;

QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// One input or output image of a stage.
struct RunImage {
    QEngIO* stream = nullptr;  // null: from or to another stage or the runner
    bool standard = false;     // standard input or output: the record is ours, the file not
    std::string name;          // file name, "stdin" or "stdout"
    QEHdrMethods methods{};
    QEngHeaderStruct* header = nullptr;  // read from the stream (owned) or the producer's
    bool own_header = false;
    bool counted = false;  // kinds 0 and 12 count their lines
    long long lines_left = 0;
    int chunk_lines = 0;
    bool done = false;        // inputs: the source has given its last chunk
    bool taken_last = false;  // inputs: the operation itself has had its last chunk
    QEngChunk chunk{};  // file inputs: the chunk last loaded
};

struct RunStage {
    std::string token, op_name, init_name;
    std::vector<int> chunk_lines;
    bool random = false;
    bool noauto = false;
    DescPtr desc;
    int synchronous = 0;
    int want_inputs = 0;  // the descriptor's count, -1 variable
    std::vector<QEngWord> argv;
    QFBlockList* blocks = nullptr;  // what the argument vector points into
    QEngInitPoint init = nullptr;
    QEngState* state = nullptr;
    std::vector<QEngWord> af_argv;
    int af_required = 0;
    QEngState* af_state = nullptr;
    std::vector<RunImage> inputs;
    std::vector<std::string> infiles, outfiles;
    std::vector<QEngHeaderStruct*> in_headers;  // null-ended
    int upstream = 0;
    std::vector<RunImage> outputs;
    std::vector<QEngChunk> snapshot;  // what each output gave in this pass
    int passed_on = 0;
    bool delayed = false;  // its output headers are not known yet
};

struct Runner {
    std::vector<std::string> words;
    bool from_argv = false;
    std::string progname = default_progname;
    std::vector<QEngHeaderStruct*> input_copies;  // null-ended, owned
    std::vector<QEngChunk> in_chunks;
    std::vector<QEngChunk*> in_list;
    std::vector<bool> in_taken;  // this call's chunk has been handed to the chain
    std::vector<QEngChunk> out_chunks;
    std::vector<QEngChunk*> out_list;
    std::vector<QEngHeaderStruct*> out_headers;
    std::vector<int> out_flags;
    QEngInitPoint af_init = nullptr;
    bool af_found = false;
    std::vector<std::unique_ptr<RunStage>> stages;  // built so far
    std::size_t stage_count = 0;                    // all the chain's
    std::size_t next_word = 0;                      // the first word of the next stage to build
    bool names_differ = false;
    // A stage waits for its output headers: the stages after it are built once they come.
    bool pending = false;
    int outputs = 0;
    bool finished = false;
    bool in_init = false;  // init is running the chain on to a delayed header
    bool held = false;     // output chunks made during init, handed out by the first process call
    // Fed by its caller, the chain reaches a delayed header only in a process call: its
    // outputs are counted there (state flag QENG_STATE_OUTPUTS_OPEN until then).
    bool open_late = false;
    bool stdin_ok = false, stdout_ok = false;
    bool stdin_used = false, stdout_used = false;
    bool ended = false;
    int idle_passes = 0;
};

struct RunOp {
    QEngState state;
    Runner* runner;  // owned; freed by the end point
};

Runner& runner_of(QEngState* st) { return *reinterpret_cast<RunOp*>(st)->runner; }

using opkit::refuse;

// Kinds 0 and 12 carry their line counts; a pixr frame adds its rows above and below.
void set_expected(RunImage& img) {
    const QEngHeaderStruct* h = img.header;
    img.counted = h != nullptr && (h->type == QENG_HDR_TYPE_INTERNAL || h->type == QENG_HDR_TYPE_PIXR);
    if (!img.counted) return;
    long long lines = opkit::dimension(*h, 1);
    if (h->type == QENG_HDR_TYPE_PIXR) lines += 2LL * opkit::dimension(*h, 2);
    img.lines_left = lines;
}

std::string after_last_separator(const std::string& w) {
    const std::size_t at = w.find_last_of("/\\");
    return at == std::string::npos ? w : w.substr(at + 1);
}

bool stream_usable(int fd) {
    struct stat s {};
    if (fstat(fd, &s) != 0) return false;
    return S_ISREG(s.st_mode) || S_ISFIFO(s.st_mode);
}

int random_lines(int low, int high) {
    static std::mutex lock;
    static std::mt19937 gen(static_cast<unsigned>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> hold(lock);
    return std::uniform_int_distribution<int>(low, high - 1)(gen);
}

std::vector<std::string> sorted_names() {
    std::vector<std::string> names;
    QEngFuncDesc** list = nullptr;
    if (QEngFindAllFuncDesc(&list) != 1 || list == nullptr) return names;
    for (QEngFuncDesc** p = list; *p != nullptr; ++p)
        if ((*p)->name != nullptr) names.emplace_back((*p)->name);
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(list));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void general_help(const Runner& r) {
    QEngError("Try:  %s funcName -help\n", r.progname.c_str());
    QEngError("where funcName is one of the following:\n");
    const std::vector<std::string> names = sorted_names();
    if (names.empty()) QEngError("\t***No QEngines Found***\n");
    for (const std::string& n : names) QEngError("\t%s\n", n.c_str());
}

void file_usage(const char* option, const char* stem, int count) {
    if (count < 0) {
        QEngError("\t[-%s %s1 %s2 ...]\n", option, stem, stem);
    } else if (count == 1) {
        QEngError("\t[-%s %s]\n", option, stem);
    } else {
        std::string line = std::string("\t[-") + option;
        for (int i = 1; i <= count; ++i) line += " " + std::string(stem) + std::to_string(i);
        QEngError("%s]\n", line.c_str());
    }
}

void stage_usage(const Runner& r, const RunStage& s) {
    const QEngFuncDesc& d = *s.desc;
    QEngError("%s:\n", s.op_name.c_str());
    for (const char* const* spec = d.argSpecs; spec != nullptr && *spec != nullptr; ++spec) {
        const char* colon = std::strchr(*spec, ':');
        const std::string name = colon != nullptr ? std::string(*spec, colon) : std::string(*spec);
        std::string codes = colon != nullptr ? std::string(colon + 1) : std::string();
        for (char& c : codes) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (codes.find_first_of("hv") != std::string::npos) continue;
        std::string line = "\t[-" + name;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const char c = codes[i];
            if (c == '#' || c == 'p') line += " list of";
            else if (c == 'f') line += " real";
            else if (c == 'i') line += " integer";
            else if (c == 's') line += " string";
            else if (c == 'w' && i + 1 < codes.size() && (codes[i + 1] == 'f' || codes[i + 1] == 'i')) {
                line += codes[i + 1] == 'f' ? " fx fy fw fh" : " x y w h";
                ++i;
            }
        }
        QEngError("%s]\n", line.c_str());
    }
    if (d.numInputs != 0) {
        file_usage("infile", "infile", d.numInputs);
        QEngError("\t[-noauto]\n");
        QEngError("\t[-chunklines minLines [maxLines]]\n");
    }
    if (d.numOutputs != 0) file_usage("outfile", "outfile", d.numOutputs);
    QEngError("called by %s using (%s)\n", r.progname.c_str(), s.init_name.c_str());
}

// The stage's operation: as written, without the program's prefix, or the first
// registered name it ends with.
int resolve(QEngState* st, Runner& r, RunStage& s, bool names_differ) {
    s.desc.reset(QEngAllocFuncDesc());
    if (!s.desc)
        return fail(st, msg::allocation, -1,
                    "Error in allocating function description for <%s>.\n", s.op_name.c_str());
    bool found = !names_differ && QEngFindAndReadFuncDesc(s.op_name.c_str(), s.desc.get()) == 1;
    if (!found) {
        std::string lower = r.progname;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("run");
        if (at != std::string::npos) {
            const std::string prefix = r.progname.substr(0, at);
            if (s.op_name.compare(0, prefix.size(), prefix) == 0) {
                const std::string bare = s.op_name.substr(prefix.size());
                if (!bare.empty() && QEngFindAndReadFuncDesc(bare.c_str(), s.desc.get()) == 1) {
                    s.op_name = bare;
                    found = true;
                }
            }
        }
    }
    if (!found) {
        for (const std::string& name : sorted_names()) {
            if (name.size() > s.op_name.size()) continue;
            if (!same_text(std::string_view(s.op_name).substr(s.op_name.size() - name.size()), name)) continue;
            if (QEngFindAndReadFuncDesc(name.c_str(), s.desc.get()) == 1) {
                s.op_name = name;
                found = true;
            }
            break;
        }
    }
    if (!found) {
        if (!s.op_name.empty() && s.op_name[0] == '-') {
            general_help(r);
            return QEngSetError(st, -1, "%s", "");
        }
        return fail(st, msg::file_open, -1, "Error in reading description of %s.\n", s.op_name.c_str());
    }
    const char* symbol = s.desc->initSymbol != nullptr ? s.desc->initSymbol : s.op_name.c_str();
    const std::size_t bang = s.token.rfind('!');
    if (bang == std::string::npos) {
        s.init_name = symbol;
    } else {
        const char* own = std::strrchr(symbol, '!');
        s.init_name = s.token.substr(0, bang) + "!" + (own != nullptr ? own + 1 : symbol);
    }
    s.synchronous = s.desc->synchronous;
    s.want_inputs = s.desc->numInputs;
    return 1;
}

// The stage's own words into its argument vector, with the runner's options bound.
int convert_words(QEngState* st, Runner& r, RunStage& s, std::vector<std::string>& words) {
    std::vector<char*> ptrs;
    for (std::string& w : words) ptrs.push_back(w.data());
    s.argv.assign(4 * words.size() + 32, 0);
    s.argv[0] = QENG_ARGV_END;
    int has_in = 0, n_in = 0, has_lines = 0, n_lines = 0, noauto = 0, has_out = 0, n_out = 0, help = 0;
    char** infiles = nullptr;
    char** outfiles = nullptr;
    int* lines = nullptr;
    const int ok = QEngCmdLnToArgv(static_cast<int>(ptrs.size()), ptrs.data(), s.desc.get(), s.argv.data(), &s.blocks,
                                   word("infile:#s"), word(&has_in), word(&n_in), word(&infiles),
                                   word("chunklines:#i"), word(&has_lines), word(&n_lines), word(&lines),
                                   word("noauto:"), word(&noauto), word("outfile:#s"), word(&has_out), word(&n_out),
                                   word(&outfiles), word("help:"), word(&help), QENG_ARGV_END);
    if (ok == 1 && !help) {
        for (int i = 0; has_in && infiles != nullptr && i < n_in; ++i) s.infiles.emplace_back(infiles[i]);
        for (int i = 0; has_out && outfiles != nullptr && i < n_out; ++i) s.outfiles.emplace_back(outfiles[i]);
        if (has_lines && lines != nullptr) s.chunk_lines.assign(lines, lines + n_lines);
        s.noauto = noauto != 0;
        return 1;
    }
    stage_usage(r, s);
    return QEngSetError(st, -1, "%s", help ? "" : "Printed usage for single ipo\n");
}

int check_chunk_lines(QEngState* st, Runner& r, RunStage& s) {
    const std::vector<int>& v = s.chunk_lines;
    if (v.empty()) return 1;
    const int low = v[0], high = v.back();
    if (v.size() > 2 || high < low || low < 0 || high == 0)
        return fail(st, msg::processing, -1, "%s: Illegal values for chunkLines\n", r.progname.c_str());
    s.random = low < high;
    return 1;
}

int open_input(QEngState* st, RunImage& img, QEngIO* stream, bool standard, const std::string& name) {
    img.stream = stream;
    img.standard = standard;
    img.name = name;
    if (QEHdrRead_Header(stream, &img.methods, &img.header) != 1 || img.header == nullptr)
        return fail(st, msg::io, -1, "Failed to read header from <%s>\n", name.c_str());
    img.own_header = true;
    set_expected(img);
    return 1;
}

int build_inputs(QEngState* st, Runner& r, std::size_t index) {
    RunStage& s = *r.stages[index];
    RunStage* prev = index > 0 ? r.stages[index - 1].get() : nullptr;
    const int available = prev != nullptr ? static_cast<int>(prev->outputs.size())
                                          : static_cast<int>(r.input_copies.size()) - 1;
    const int n = s.want_inputs;
    int wanted = 0, upstream = 0;
    bool use_stdin = false;
    if (n != 0) {
        wanted = available + static_cast<int>(s.infiles.size());
        if (r.stdin_ok && !r.stdin_used && ((n >= 1 && wanted == n - 1) || wanted == 0)) {
            use_stdin = true;
            ++wanted;
        }
        if (n > 0) wanted = std::min(wanted, n);
        upstream = std::min(available, wanted);
    }
    if (prev != nullptr) prev->passed_on = upstream;
    if (n > 0 && wanted < n)
        return fail(st, msg::input_format, -1,
                    "%s: Not enough input images.  Needs %d\n", s.op_name.c_str(), n);
    s.upstream = upstream;
    s.inputs.resize(static_cast<std::size_t>(wanted));
    for (int j = 0; j < upstream; ++j) {
        RunImage& img = s.inputs[static_cast<std::size_t>(j)];
        img.header = prev != nullptr ? prev->outputs[static_cast<std::size_t>(j)].header
                                     : r.input_copies[static_cast<std::size_t>(j)];
        set_expected(img);
    }
    std::size_t next = static_cast<std::size_t>(upstream);
    if (use_stdin && next < s.inputs.size()) {
        r.stdin_used = true;
        QEngIO* in = QEngIO_FP(stdin);
        if (in == nullptr) return fail(st, msg::file_open, -1, "Error opening stdin\n");
        if (open_input(st, s.inputs[next++], in, true, "stdin") != 1) return -1;
    }
    for (std::size_t f = 0; next < s.inputs.size() && f < s.infiles.size(); ++f) {
        const std::string& name = s.infiles[f];
        QEngIO* in = QEngIO_FileName(name.c_str(), "rb");
        if (in == nullptr) return fail(st, msg::file_open, -1, "Error opening %s\n", name.c_str());
        if (open_input(st, s.inputs[next++], in, false, name) != 1) return -1;
    }
    for (RunImage& img : s.inputs) img.chunk_lines = s.chunk_lines.empty() ? 0 : s.chunk_lines[0];
    s.in_headers.clear();
    for (RunImage& img : s.inputs) s.in_headers.push_back(img.header);
    s.in_headers.push_back(nullptr);
    return 1;
}

// The specifier of every entry of a vector, in order.
std::vector<const char*> entry_names(const std::vector<QEngWord>& argv) {
    std::vector<const char*> names;
    std::size_t p = 0;
    while (p < argv.size() && argv[p] != QENG_ARGV_END) {
        if (argv[p] == 0) {
            ++p;
            continue;
        }
        names.push_back(reinterpret_cast<const char*>(argv[p++]));
        while (p < argv.size() && argv[p] != 0 && argv[p] != QENG_ARGV_END) ++p;
    }
    return names;
}

// Whether every output of the stage's operation has its header.
bool headers_known(const RunStage& s) {
    for (std::size_t i = 0; i < s.outputs.size(); ++i)
        if ((QEngGetOutputFlags(s.state, static_cast<int>(i)) & QENG_OUTPUT_HEADER_UNKNOWN) != 0 ||
            s.state->outHeaders == nullptr || s.state->outHeaders[i] == nullptr)
            return false;
    return true;
}

void take_headers(RunStage& s) {
    for (std::size_t i = 0; i < s.outputs.size(); ++i) {
        RunImage& img = s.outputs[i];
        img.header = s.state->outHeaders[i];
        set_expected(img);
    }
}

void append_input(std::vector<QEngWord>& argv, QEngHeaderStruct** list) {
    auto end = std::find(argv.begin(), argv.end(), QENG_ARGV_END);
    const std::size_t at = static_cast<std::size_t>(end - argv.begin());
    if (argv.size() < at + 4) argv.resize(at + 4, 0);
    argv[at] = word("input:h");
    argv[at + 1] = word(list);
    argv[at + 2] = 0;
    argv[at + 3] = QENG_ARGV_END;
}

int init_stage(QEngState* st, Runner& r, RunStage& s) {
    QEngHeaderStruct** list = s.in_headers.data();
    if (r.af_found && !s.noauto && !s.inputs.empty()) {
        const std::vector<const char*> names = entry_names(s.argv);
        s.af_argv = {word("qengine:s"), word(s.op_name.c_str()), 0, word("required:v"), word(&s.af_required), 0,
                     word("input:h"), word(list), 0};
        if (!names.empty()) {
            s.af_argv.push_back(word("args:#s"));
            for (const char* n : names) s.af_argv.push_back(word(n));
            s.af_argv.insert(s.af_argv.end(), {0, 0});
        }
        s.af_argv.push_back(QENG_ARGV_END);
        const int made = QEngCallInit(r.af_init, s.af_argv.data(), &s.af_state);
        if (made != 1 || s.af_state == nullptr) {
            const char* m = s.af_state != nullptr ? QEngGetErrorMsg(s.af_state) : nullptr;
            fail(st, msg::processing, -1, "Error invoking autoformat in <%s>\n", s.init_name.c_str());
            if (m != nullptr && *m != '\0') QEngSetError(st, -1, "%s", m);
            return -1;
        }
        if (s.af_state->outHeaders == nullptr)
            return fail(st, msg::allocation, -1, "%s does not support delayed headers\n", "QERun");
        for (std::size_t j = 0; j < s.inputs.size(); ++j)
            if (s.af_state->outHeaders[j] == nullptr)
                return fail(st, msg::allocation, -1, "%s does not support delayed headers\n", "QERun");
        list = s.af_state->outHeaders;
    }
    append_input(s.argv, list);
    s.init = s.desc->initFunc;
    if (s.init == nullptr && QEngRetrieveInit(s.init_name.c_str(), &s.init) != 1)
        return fail(st, msg::inner_operation, -1,
                    "Error retrieving init function <%s>\n", s.init_name.c_str());
    const int made = QEngCallInit(s.init, s.argv.data(), &s.state);
    if (made != 1) {
        const char* m = s.state != nullptr ? QEngGetErrorMsg(s.state) : nullptr;
        return fail(st, msg::processing, -1, "Error invoking init function <%s> = %s", s.init_name.c_str(),
                    m != nullptr ? m : "(no message)");
    }
    if (s.state == nullptr)
        return fail(st, msg::processing, -1,
                    "Error invoking init function <%s> = %s", s.init_name.c_str(), "(no message)");
    int flags = 0, count = 0;
    QEngGetStateFlags(s.state, &flags);
    QEngGetStateOutputCount(s.state, &count);
    // Outputs left open have no count to build the next stage's inputs on.
    if ((flags & QENG_STATE_OUTPUTS_OPEN) != 0 || count < 0)
        return fail(st, msg::allocation, -1, "%s does not support delayed headers\n", "QERun");
    s.outputs.resize(static_cast<std::size_t>(count));
    s.snapshot.assign(static_cast<std::size_t>(count), QEngChunk{});
    s.delayed = !headers_known(s);
    if (!s.delayed) take_headers(s);
    return 1;
}

int write_output_header(QEngState* st, RunStage& s, std::size_t i) {
    RunImage& img = s.outputs[i];
    const int kind = img.header->type;
    bool found = false;
    if (kind == QENG_HDR_TYPE_INTERNAL) {
        if (QEHdrGetManager_Str("internal", "2.1", &img.methods) != 1)
            return fail(st, msg::processing, -1, "Can't get default header manager\n");
        found = true;
    } else if (kind == QENG_HDR_TYPE_PIXR) {
        if (QEHdrGetManager_Str("pixr", "1.0", &img.methods) != 1)
            return fail(st, msg::processing, -1, "Can't get pixr header manager\n");
        found = true;
    } else if (i < s.inputs.size()) {
        const RunImage& in = s.inputs[i];
        img.methods = in.stream != nullptr ? in.methods : in.header->methods;
        found = img.methods.emitChunk != nullptr;
    }
    // An image of another kind with no input at its place has no manager to write it.
    if (!found) return fail(st, msg::processing, -1, "Can't get default header manager\n");
    if (QEHdrWrite_Header(img.header, img.methods, img.stream) != 1)
        return fail(st, msg::headers, -1,
                    "%s: Error writing <%s> header\n", s.op_name.c_str(), img.name.c_str());
    return 1;
}

int build_outputs(QEngState* st, Runner& r, std::size_t index) {
    RunStage& s = *r.stages[index];
    const bool last = index + 1 == r.stage_count;
    const int outputs = static_cast<int>(s.outputs.size());
    const int files = static_cast<int>(s.outfiles.size());
    bool use_stdout = false;
    if (last) {
        use_stdout = r.stdout_ok && !r.stdout_used && files < outputs;
        s.passed_on = std::max(0, outputs - files - (use_stdout ? 1 : 0));
        r.outputs = s.passed_on;
    } else {
        use_stdout = r.stdout_ok && !r.stdout_used && s.passed_on + files < outputs;
    }
    if (outputs == 0) return 1;
    std::size_t next = static_cast<std::size_t>(s.passed_on);
    if (use_stdout && next < s.outputs.size()) {
        r.stdout_used = true;
        RunImage& img = s.outputs[next++];
        img.stream = QEngIO_FP(stdout);
        img.standard = true;
        img.name = "stdout";
        if (img.stream == nullptr)
            return fail(st, msg::file_open, -1, "%s: Error opening stdout\n", s.op_name.c_str());
        if (write_output_header(st, s, next - 1) != 1) return -1;
    }
    for (std::size_t f = 0; next < s.outputs.size() && f < s.outfiles.size(); ++f) {
        RunImage& img = s.outputs[next];
        img.name = s.outfiles[f];
        img.stream = QEngIO_FileName(img.name.c_str(), "wb");
        if (img.stream == nullptr)
            return fail(st, msg::file_open, -1,
                        "%s: Error opening %s\n", s.op_name.c_str(), img.name.c_str());
        if (write_output_header(st, s, next) != 1) return -1;
        ++next;
    }
    return 1;
}

// Builds the next stage from its words: resolved, its options read, its inputs found and
// its operation initialised.
int build_stage(QEngState* st, Runner& r) {
    const std::size_t k = r.stages.size();
    std::vector<std::string> words;
    std::size_t& w = r.next_word;
    while (w < r.words.size() && r.words[w] != ":") words.push_back(r.words[w++]);
    ++w;  // the ":"
    if (k == 0 && !words.empty()) {
        words[0] = after_last_separator(words[0]);
        if (r.from_argv && same_text(words[0], r.progname)) {
            words.erase(words.begin());
            if (words.empty()) words.emplace_back("-help");
        }
    }
    if (words.empty())
        return refuse(st, msg::inner_operation, "\n\tQEngRun: can't figure out what QEngine to run.\n");
    r.stages.push_back(std::make_unique<RunStage>());
    RunStage& s = *r.stages.back();
    s.token = words[0];
    const std::size_t bang = s.token.rfind('!');
    s.op_name = bang == std::string::npos ? s.token : s.token.substr(bang + 1);
    if (resolve(st, r, s, r.names_differ) != 1) return -1;
    words.erase(words.begin());
    if (convert_words(st, r, s, words) != 1) return -1;
    if (check_chunk_lines(st, r, s) != 1) return -1;
    if (build_inputs(st, r, k) != 1) return -1;
    if (init_stage(st, r, s) != 1) return -1;
    s.desc.reset();
    return 1;
}

// Builds stages until the chain is complete or a stage's output headers are not known yet
// (the crop of aic, say, knows its size only after the analysis has seen the whole page);
// then opens the outputs of every stage whose next stage is built. from: the first stage
// whose outputs are still to open.
int build_rest(QEngState* st, Runner& r, std::size_t from) {
    while (r.stages.size() < r.stage_count && !r.stages.back()->delayed)
        if (build_stage(st, r) != 1) return -1;
    r.pending = r.stages.back()->delayed;
    const std::size_t ready = r.pending ? r.stages.size() - 1 : r.stages.size();
    for (std::size_t k = from; k < ready; ++k)
        if (build_outputs(st, r, k) != 1) return -1;
    return 1;
}

int build_chain(QEngState* st, Runner& r) {
    r.stage_count = 1 + static_cast<std::size_t>(std::count(r.words.begin(), r.words.end(), ":"));
    r.stages.reserve(r.stage_count);
    if (r.from_argv && !r.words.empty())
        r.names_differ = !same_text(after_last_separator(r.words[0]), r.progname);
    if (build_stage(st, r) != 1) return -1;
    return build_rest(st, r, 0);
}

// The waiting stage k after a process call: once its headers have come, the chain is built
// on. A runner whose own outputs come from a stage built so late could not tell its caller
// their headers at init, so that chain is still refused.
int open_runner_outputs(QEngState* st, Runner& r);

int resume_chain(QEngState* st, Runner& r, std::size_t k) {
    RunStage& s = *r.stages[k];
    if (!s.delayed || !headers_known(s)) return 1;
    take_headers(s);
    s.delayed = false;
    if (build_rest(st, r, k) != 1) return -1;
    if (r.pending) return 1;  // a later stage waits in its turn
    if (r.open_late) {
        // The rest of this pass already hands chunks to the outputs opened here.
        r.open_late = false;
        if (open_runner_outputs(st, r) != 1) return -1;
        st->flags &= ~QENG_STATE_OUTPUTS_OPEN;
        return 1;
    }
    if (r.outputs == 0) return 1;
    if (!r.in_init) return fail(st, msg::allocation, -1, "%s does not support delayed headers\n", "QERun");
    // Still in init: the rest of this pass may already hand chunks to the runner's outputs.
    return open_runner_outputs(st, r);
}

// The runner's own outputs, once the last stage is built; called again, it changes nothing.
int open_runner_outputs(QEngState* st, Runner& r) {
    if (r.outputs > 0 && r.out_list.empty()) {
        const RunStage& last = *r.stages.back();
        r.out_chunks.assign(static_cast<std::size_t>(r.outputs), QEngChunk{});
        for (QEngChunk& c : r.out_chunks) r.out_list.push_back(&c);
        r.out_list.push_back(nullptr);
        for (int i = 0; i < r.outputs; ++i) r.out_headers.push_back(last.outputs[static_cast<std::size_t>(i)].header);
        r.out_headers.push_back(nullptr);
        r.out_flags.assign(static_cast<std::size_t>(r.outputs) + 1, 0);
        st->outChunks = r.out_list.data();
        st->outHeaders = r.out_headers.data();
        st->outFlags = r.out_flags.data();
    }
    st->numOutputs = r.outputs;
    return 1;
}

int run_pass(QEngState* st, Runner& r, bool& progress);

// A chain fed from files alone whose stage waits for its output headers (aic's crop) is run
// on from init until they come, so that the runner can tell its caller its own output
// headers there. A chain that stops moving first is left to the process call to report.
int run_to_headers(QEngState* st, Runner& r) {
    r.in_init = true;
    for (int idle = 0; r.pending && idle < stall_passes;) {
        bool progress = false;
        if (run_pass(st, r, progress) != 1) return r.in_init = false, -1;
        idle = progress ? 0 : idle + 1;
    }
    r.in_init = false;
    for (const QEngChunk& c : r.out_chunks)
        if (c.lines > 0 || c.bytes > 0 || c.flags != 0) r.held = true;
    return 1;
}

const char* const qerun_args[] = {"command:s", "argv:iv", "progname:s", "stdinAvailable:", "stdoutAvailable:", "input:h", nullptr};
const char* const qerun_categories[] = {"dataflow", nullptr};

int init(RunOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    Runner& r = *op.runner;
    int has_command = 0, has_argv = 0, has_prog = 0, stdin_ok = 0, stdout_ok = 0, has_input = 0, argc = 0;
    char* command = nullptr;
    char* progname = nullptr;
    void* words = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, qerun_args,
                                         {{&has_command, &command}, {&has_argv, &argc, &words}, {&has_prog, &progname},
                                          {&stdin_ok}, {&stdout_ok}, {&has_input, &input}});
    const std::unique_ptr<char, void (*)(void*)> command_owner(command, qeng_internal_free);
    const std::unique_ptr<char, void (*)(void*)> prog_owner(progname, qeng_internal_free);
    if (parsed != 1) return refuse(st, msg::arguments, "QERun:  Error parsing arguments.");
    if (has_command && has_argv)
        return refuse(st, msg::arguments, "QERun:  Can't take both command and argv.");
    if (has_command && command != nullptr) {
        char* expanded = QEngExpandString(command);
        const std::unique_ptr<char, void (*)(void*)> expanded_owner(expanded, qeng_internal_free);
        if (expanded != nullptr) r.words = split_run_words(expanded);
    } else if (has_argv) {
        auto** v = static_cast<char**>(words);
        if (argc > 0 && v == nullptr)
            return refuse(st, msg::allocation, "QERun:  Can't allocate a copy of argv.");
        for (int i = 0; i < argc; ++i) {
            if (v[i] == nullptr)
                return fail(st, msg::allocation, -1, "QERun:  Can't allocate a copy of argv[%d].", i);
            r.words.emplace_back(v[i]);
        }
        r.from_argv = true;
    }
    if (has_prog && progname != nullptr) r.progname = progname;
    r.stdin_ok = stdin_ok != 0 && stream_usable(0);
    r.stdout_ok = stdout_ok != 0;

    auto** headers = has_input ? static_cast<QEngHeaderStruct**>(input) : nullptr;
    for (std::size_t i = 0; headers != nullptr && headers[i] != nullptr; ++i) {
        QEngHeaderStruct* copy = headers[i]->copy != nullptr ? headers[i]->copy(headers[i]) : nullptr;
        if (copy == nullptr) return refuse(st, msg::allocation, "QERun:  Error creating input chunks.");
        r.input_copies.push_back(copy);
    }
    r.input_copies.push_back(nullptr);
    const std::size_t inputs = r.input_copies.size() - 1;
    r.in_chunks.assign(inputs, QEngChunk{});
    r.in_taken.assign(inputs, false);
    for (QEngChunk& c : r.in_chunks) r.in_list.push_back(&c);
    r.in_list.push_back(nullptr);
    st->inChunks = r.in_list.data();

    r.af_found = QEngLoadInitPointByName("autoformat", &r.af_init) == 1 && r.af_init != nullptr;
    if (build_chain(st, r) != 1) return -1;
    if (r.pending && inputs == 0 && run_to_headers(st, r) != 1) return -1;
    if (r.pending && inputs > 0) {
        // The chain goes on with the caller's chunks: how many outputs it passes out is
        // known once its last stage is built.
        r.open_late = true;
        st->flags |= QENG_STATE_OUTPUTS_OPEN;
        st->numOutputs = 0;
        return 1;
    }
    return open_runner_outputs(st, r);
}

// ---- process ----------------------------------------------------------------------------

// format takes the stage's name, the image's number and its suffix.
int image_error(QEngState* st, msg m, const char* format, const RunStage& s, std::size_t j) {
    const int number = static_cast<int>(j) + 1;
    fail(st, m, 0, format, s.op_name.c_str(), number, image_suffix(number));
    return -1;
}

// Chunk sizes of the stage's file inputs for this pass.
void draw_chunk_lines(RunStage& s) {
    if (s.random) {
        const int low = s.chunk_lines[0], high = s.chunk_lines.back();
        const int shared = random_lines(low, high);
        for (RunImage& img : s.inputs)
            if (img.stream != nullptr) img.chunk_lines = s.synchronous ? shared : random_lines(low, high);
        return;
    }
    for (RunImage& img : s.inputs)
        if (img.stream != nullptr && !img.counted) img.chunk_lines = 1;
}

// What the stage's operation itself was handed: the formatting in front of it may still
// hold lines after its own input has ended, so only the operation's last chunk ends it.
void note_taken(RunImage& img, const QEngChunk& c, bool& progress) {
    if (img.taken_last) return;
    if (c.lines > 0 || c.bytes > 0) progress = true;
    if (c.flags & QENG_CHUNK_LAST) {
        img.taken_last = true;
        progress = true;
    }
}

// One pass; 1 when the pass went through, -1 on a failure. progress tells whether anything
// moved.
int run_pass(QEngState* st, Runner& r, bool& progress) {
    for (std::size_t k = 0; k < r.stages.size(); ++k) {
        RunStage& s = *r.stages[k];
        RunStage* prev = k > 0 ? r.stages[k - 1].get() : nullptr;
        draw_chunk_lines(s);
        QEngState* target = s.af_required ? s.af_state : s.state;
        for (std::size_t j = 0; j < s.inputs.size(); ++j) {
            RunImage& img = s.inputs[j];
            QEngChunk given{};
            if (img.stream != nullptr) {
                if (!img.done && !(s.random && img.chunk_lines == 0)) {
                    img.chunk = QEngChunk{};
                    if (QEHdrToChunkLines(img.methods, img.header, img.stream, &img.chunk, img.chunk_lines) != 1)
                        return image_error(st, msg::processing, "%s: Can't get lines for %d%s image\n", s, j);
                    given = img.chunk;
                    // A stream that ends before its lines does so for good: asking again
                    // would give nothing for ever.
                    if (img.counted && given.lines <= 0 && (given.flags & QENG_CHUNK_LAST) == 0)
                        return image_error(st, msg::processing, "%s: Can't get lines for %d%s image\n", s, j);
                    if (img.counted) {
                        img.lines_left -= std::max(0, given.lines);
                        if (img.lines_left <= 0) given.flags |= QENG_CHUNK_LAST;
                    }
                    if (given.flags & QENG_CHUNK_LAST) img.done = true;
                    progress = true;
                }
            } else if (static_cast<int>(j) < s.upstream && prev != nullptr) {
                if (prev->state == nullptr || prev->state->outChunks == nullptr ||
                    prev->state->outChunks[j] == nullptr)
                    return image_error(st, msg::processing, "%s: Gave NULL chunk in %d%s image\n", s, j);
                given = prev->snapshot[j];
                img.done = prev->outputs[j].done;
            } else if (k == 0 && j < r.in_chunks.size()) {
                // An input that has had its last chunk gets nothing more, whatever the
                // caller leaves in the slot.
                if (!r.in_taken[j] && !img.done) {
                    given = r.in_chunks[j];
                    r.in_taken[j] = true;
                    if (given.flags & QENG_CHUNK_LAST) img.done = true;
                    if (given.lines > 0 || given.bytes > 0 || given.flags != 0) progress = true;
                }
            } else {
                return image_error(st, msg::processing,
                                   "%s: Have no way to get lines for %d%s image\n", s, j);
            }
            if (target->inChunks == nullptr || target->inChunks[j] == nullptr)
                return image_error(st, msg::processing, "%s: Has NULL chunk in %d%s image\n", s, j);
            *target->inChunks[j] = given;
            if (!s.af_required) note_taken(img, given, progress);
        }
        if (s.af_required) {
            const int a = QEngCallProcess(s.af_state);
            if (a != 1 && a != 2) {
                QEngSetError(st, 0, "%s: Error calling autoformat process point.\n", s.op_name.c_str());
                return -1;
            }
            for (std::size_t j = 0; j < s.inputs.size(); ++j) {
                if (s.state->inChunks == nullptr || s.state->inChunks[j] == nullptr)
                    return image_error(st, msg::processing, "%s: Has NULL chunk in %d%s image\n", s, j);
                QEngChunk* out = s.af_state->outChunks != nullptr ? s.af_state->outChunks[j] : nullptr;
                *s.state->inChunks[j] = out != nullptr ? *out : QEngChunk{};
                note_taken(s.inputs[j], *s.state->inChunks[j], progress);
            }
        }
        const int p = QEngCallProcess(s.state);
        if (p < 0 || (p == 0 && s.state->error)) {
            const char* m = QEngGetErrorMsg(s.state);
            if (m != nullptr && *m != '\0')
                QEngSetError(st, 0, "%s (Error in Processing): %s\n", s.init_name.c_str(), m);
            else
                QEngSetError(st, 0, "%s: Error calling QEngine's process point.\n", s.init_name.c_str());
            return -1;
        }
        if (k + 1 == r.stages.size() && r.pending && resume_chain(st, r, k) != 1) return -1;
        // What each output gave, counted off at once so the next stage sees the last mark.
        for (std::size_t i = 0; i < s.outputs.size(); ++i) {
            RunImage& img = s.outputs[i];
            QEngChunk& c = s.snapshot[i];
            c = QEngChunk{};
            if (img.done || p == 0) continue;
            QEngChunk* out = s.state->outChunks != nullptr ? s.state->outChunks[i] : nullptr;
            if (out == nullptr) continue;
            c = *out;
            if (c.lines > 0 || c.bytes > 0 || (c.flags & QENG_CHUNK_LAST)) progress = true;
            if (img.counted) {
                if (c.lines > img.lines_left)
                    return image_error(st, msg::processing, "%s: Extra lines for %d%s image\n", s, i);
                img.lines_left -= std::max(0, c.lines);
                if (img.lines_left == 0) c.flags |= QENG_CHUNK_LAST;
            }
            if (c.flags & QENG_CHUNK_LAST) img.done = true;
        }
    }
    for (std::size_t k = 0; k < r.stages.size(); ++k) {
        RunStage& s = *r.stages[k];
        const bool last = k + 1 == r.stage_count;
        for (std::size_t i = 0; i < s.outputs.size(); ++i) {
            RunImage& img = s.outputs[i];
            QEngChunk c = s.snapshot[i];
            if (img.stream != nullptr) {
                if (c.bytes <= 0 && !(c.flags & QENG_CHUNK_LAST)) continue;
                if (QEHdrFromChunk(img.methods, img.header, &c, img.stream) != 1)
                    return image_error(st, msg::processing, "%s: Can't emit lines for %d%s image\n", s, i);
            } else if (last && static_cast<int>(i) < s.passed_on) {
                if (i >= r.out_chunks.size())
                    return image_error(st, msg::processing, "%s: Can't pass on lines for %d%s image\n", s, i);
                r.out_chunks[i] = c;
            }
        }
    }
    return 1;
}

bool all_done(const Runner& r) {
    if (r.pending) return false;
    for (const auto& sp : r.stages) {
        const RunStage& s = *sp;
        if (s.outputs.empty())
            for (const RunImage& img : s.inputs)
                if (!img.taken_last) return false;
        for (const RunImage& img : s.outputs)
            if (!img.done) return false;
    }
    return true;
}

bool first_is_finished_stream(const Runner& r) {
    if (r.stages.empty() || r.stages[0]->inputs.empty()) return false;
    const RunImage& img = r.stages[0]->inputs[0];
    return img.header != nullptr && img.header->type == QENG_HDR_TYPE_PIXELSTREAM && img.done;
}

int run_process(QEngState* st) {
    Runner& r = runner_of(st);
    if (r.finished) {
        for (QEngChunk& c : r.out_chunks) {
            c = QEngChunk{};
            c.flags = QENG_CHUNK_LAST;
        }
        return 2;
    }
    if (r.held) {
        // What the last pass of init gave out; the chain goes on at the next call.
        r.held = false;
        if (all_done(r)) r.finished = true;
        return 1;
    }
    std::fill(r.in_taken.begin(), r.in_taken.end(), false);
    bool inputs_last = true;
    for (const QEngChunk& c : r.in_chunks)
        if ((c.flags & QENG_CHUNK_LAST) == 0) inputs_last = false;
    for (;;) {
        for (QEngChunk& c : r.out_chunks) c = QEngChunk{};
        bool progress = false;
        if (run_pass(st, r, progress) != 1) return -1;
        r.idle_passes = progress ? 0 : r.idle_passes + 1;
        // A pixel stream has no line count: its last chunk ends the chain.
        const bool done = all_done(r) || first_is_finished_stream(r);
        if (done) {
            r.finished = true;
            return 1;
        }
        if (r.idle_passes >= stall_passes && r.pending)
            return fail(st, msg::processing, -1, "%s: %s gave no output header for the chain to go on with.\n",
                        r.progname.c_str(), r.stages.back()->op_name.c_str());
        if (r.idle_passes >= stall_passes)
            return fail(st, msg::processing, -1,
                        "%s: The chain has stopped moving before its images were complete.\n",
                        r.progname.c_str());
        if (!inputs_last || r.outputs > 0) return 1;
    }
}

// ---- end --------------------------------------------------------------------------------

void close_image(RunImage& img) {
    if (img.stream != nullptr) {
        if (img.stream->flush != nullptr) img.stream->flush(img.stream);
        img.stream->close(img.stream);
        img.stream = nullptr;
    }
    if (img.own_header && img.header != nullptr && img.header->free != nullptr) img.header->free(img.header);
    img.header = nullptr;
}

// Ends a state, again while it asks for it; the message of its first -1 is returned.
int end_state(QEngState*& state, std::string& message) {
    if (state == nullptr) return 1;
    int result = QEngCallEnd(state);
    if (result == -1) {
        const char* m = QEngGetErrorMsg(state);
        if (m != nullptr) message = m;
        for (int tries = 0; tries < 64 && result == -1; ++tries) result = QEngCallEnd(state);
        state = nullptr;
        return -1;
    }
    state = nullptr;
    return result;
}

int run_end(QEngState* st) {
    auto& op = *reinterpret_cast<RunOp*>(st);
    Runner* r = op.runner;
    if (r != nullptr && !r->ended) {
        r->ended = true;
        std::vector<std::string> problems;
        for (auto& sp : r->stages) {
            RunStage& s = *sp;
            // Chunks from upstream point into their producer's memory.
            for (std::size_t j = 0; s.state != nullptr && j < s.inputs.size(); ++j)
                if (s.inputs[j].stream == nullptr && s.state->inChunks != nullptr && s.state->inChunks[j] != nullptr)
                    s.state->inChunks[j]->data = nullptr;
            std::string m;
            const bool had = s.state != nullptr;
            const int e = end_state(s.state, m);
            if (e == -1 && !m.empty())
                problems.push_back(s.op_name + ": " + m + "\n");
            else if (had && e != 1 && e != -1)
                problems.push_back(msg_text(msg::processing, "Error while closing %s.\n", s.op_name.c_str()));
            m.clear();
            const bool had_af = s.af_state != nullptr;
            const int a = end_state(s.af_state, m);
            if (a == -1 && !m.empty())
                problems.push_back(s.op_name + ": af: " + m + "\n");
            else if (had_af && a != 1 && a != -1)
                problems.push_back(msg_text(msg::processing, "Error while closing %s.\n", s.op_name.c_str()));
        }
        for (auto& sp : r->stages) {
            for (RunImage& img : sp->inputs) close_image(img);
            for (RunImage& img : sp->outputs) {
                img.header = nullptr;  // the operation's
                close_image(img);
            }
            QFBlockListFree(reinterpret_cast<QEngSmartObject*>(sp->blocks));
            sp->blocks = nullptr;
        }
        if (!problems.empty()) {
            for (const std::string& p : problems) QEngSetError(st, -1, "%s", p.c_str());
            return -1;
        }
    }
    if (r != nullptr) {
        for (QEngHeaderStruct* h : r->input_copies)
            if (h != nullptr && h->free != nullptr) h->free(h);
        delete r;
        op.runner = nullptr;
    }
    return QEngFreeState(st);
}

}  // namespace

extern const QEngFuncDesc qerun_descriptor =
    opkit::Describe("qerun", "QERun", QERun)
        .args(qerun_args)
        .inputs(-1)
        .outputs(-1)
        .synchronous(false)
        .about("lets you combine Qengine imaging operation in one call", "file://${QE_RELEASE}/doc/xml/qeng/qerun.xml")
        .categories(qerun_categories);

}  // namespace imgforge::flow

using namespace imgforge;

extern "C" IMGFORGE_API int QERun(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) -> int {
        if (QEngAllocState(made, sizeof(flow::RunOp)) != 1) return 0;
        auto& op = *reinterpret_cast<flow::RunOp*>(*made);
        op.state.name = "QERun";
        op.state.processPoint = flow::run_process;
        op.state.endPoint = flow::run_end;
        op.runner = std::make_unique<flow::Runner>().release();  // the end point frees it
        return flow::init(op, argv);
    });
}
