// Test tooling: starts the engine (with its registry file, as any host), then lists the
// registered operations or runs one by name on a byte stream.
//
//   qeng-run --list
//   qeng-run <operation> [-<option> [value ...]] ... [--in FILE] [--out FILE]
//   qeng-run <operation> [-<option> ...] : <operation> [-<option> ...] ... [--in F] [--out F]
//
// Options are matched, without regard to case, against the operation's argument
// specifiers; the codes i, b, f, s, no code (a switch), #i, #f and #s are understood.
// The input file (default: standard input) goes to input chunk 0 in blocks, the last one
// flagged as the last chunk; output chunk 0 goes to the output file (default: standard
// output). Exit status 0 on success, 1 on a failure (the reason on standard error), 2 on
// wrong arguments (with the usage).
//
// The chain form runs a linear graph: each operation after the first is given "input:h",
// the output headers of the one before it, and receives each of its output chunks as its
// input chunk 0. The first operation reads the input file when it takes an input; the
// last one's output goes to the output file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "qeng.h"

namespace {

struct Engine {
    bool ok = QEngineInit() == 1;
    ~Engine() { QEngineAbsoluteEnd(); }
};

struct FreeDesc {
    QEngFuncDesc* d = QEngAllocFuncDesc();
    FreeDesc() = default;
    FreeDesc(FreeDesc&& o) noexcept : d(o.d) { o.d = nullptr; }
    FreeDesc(const FreeDesc&) = delete;
    FreeDesc& operator=(const FreeDesc&) = delete;
    ~FreeDesc() {
        if (d != nullptr) QEngFreeFuncDesc(d);
    }
};

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int list_operations() {
    QEngFuncDesc** list = nullptr;
    if (QEngFindAllFuncDesc(&list) != 1) {
        std::fprintf(stderr, "qeng-run: cannot list the descriptors\n");
        return 1;
    }
    std::vector<const QEngFuncDesc*> sorted;
    for (QEngFuncDesc** p = list; *p != nullptr; ++p) sorted.push_back(*p);
    std::sort(sorted.begin(), sorted.end(), [](const QEngFuncDesc* a, const QEngFuncDesc* b) {
        return std::strcmp(a->name, b->name) < 0;
    });
    for (const QEngFuncDesc* d : sorted)
        std::printf("%s\t%d\t%d\t%s\t%s\n", d->name, d->numInputs, d->numOutputs,
                    d->initSymbol != nullptr ? d->initSymbol : "(built in)",
                    d->description != nullptr ? d->description : "");
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(list));
    return 0;
}

bool is_option(const char* s) {
    if (s[0] != '-' || s[1] == '\0') return false;
    // A negative number is a value, not an option.
    return !(std::isdigit(static_cast<unsigned char>(s[1])) || s[1] == '.');
}

// The argument vector and the storage its value words point to.
struct Args {
    std::vector<QEngWord> words;
    std::deque<int> ints;
    std::deque<double> doubles;
    std::deque<std::string> texts;
};

bool add_value(Args& a, char code, const char* text) {
    char* end = nullptr;
    switch (code) {
    case 'i':
    case 'b':
        a.ints.push_back(static_cast<int>(std::strtol(text, &end, 0)));
        if (*end != '\0') return false;
        a.words.push_back(reinterpret_cast<QEngWord>(&a.ints.back()));
        return true;
    case 'f':
        a.doubles.push_back(std::strtod(text, &end));
        if (*end != '\0') return false;
        a.words.push_back(reinterpret_cast<QEngWord>(&a.doubles.back()));
        return true;
    case 's':
        // A text's value word is the text itself.
        a.texts.emplace_back(text);
        a.words.push_back(reinterpret_cast<QEngWord>(a.texts.back().data()));
        return true;
    default:
        return false;
    }
}

// Builds one entry from "-name value..." at argv[*i]; false with a message on failure.
bool add_entry(Args& a, const QEngFuncDesc* d, char** argv, int argc, int* i) {
    const std::string name = argv[*i] + 1;
    const char* spec = nullptr;
    for (const char* const* s = d->argSpecs; s != nullptr && *s != nullptr; ++s) {
        const char* colon = std::strchr(*s, ':');
        if (colon != nullptr && iequal(std::string(*s, colon), name)) spec = *s;
    }
    if (spec == nullptr) {
        std::fprintf(stderr, "qeng-run: %s takes no option -%s\n", d->name, name.c_str());
        return false;
    }
    a.words.push_back(reinterpret_cast<QEngWord>(spec));
    const char* codes = std::strchr(spec, ':') + 1;
    for (const char* c = codes; *c != '\0'; ++c) {
        const char code = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        if (code == '#') {
            const char item = static_cast<char>(std::tolower(static_cast<unsigned char>(c[1])));
            while (*i + 1 < argc && !is_option(argv[*i + 1]) && std::strncmp(argv[*i + 1], "--", 2) != 0)
                if (!add_value(a, item, argv[++*i])) {
                    std::fprintf(stderr, "qeng-run: bad value for -%s\n", name.c_str());
                    return false;
                }
            break;
        }
        if (*i + 1 >= argc || !add_value(a, code, argv[*i + 1])) {
            std::fprintf(stderr, "qeng-run: -%s needs a value of code %c\n", name.c_str(), code);
            return false;
        }
        ++*i;
    }
    a.words.push_back(0);
    return true;
}

struct Stage {
    std::string op;
    Args args;
    QEngState* state = nullptr;
    bool started = false;
};

struct Chain {
    std::deque<Stage> stages;  // stable: argument words point into each stage
    FILE* out = stdout;
    bool failed = false;
    bool done = false;  // the last stage's stream ended
};

void report(const Stage& s, const char* what) {
    const char* m = s.state != nullptr ? QEngGetErrorMsg(s.state) : nullptr;
    std::fprintf(stderr, "qeng-run: %s %s: %s\n", s.op.c_str(), what, m != nullptr ? m : "failed");
}

// Hands one chunk to stage k and everything it produces on down the chain. False on a
// failure (reported).
bool feed(Chain& c, std::size_t k, const QEngChunk& in) {
    Stage& s = c.stages[k];
    QEngChunk copy = in;
    for (int turn = 0;; ++turn) {
        if (s.state->inChunks == nullptr || s.state->inChunks[0] == nullptr) {
            std::fprintf(stderr, "qeng-run: %s takes no input stream\n", s.op.c_str());
            return false;
        }
        *s.state->inChunks[0] = copy;
        const int r = QEngCallProcess(s.state);
        if (r != 1 && r != 2) {
            report(s, "failed");
            return false;
        }
        QEngChunk* o = s.state->outChunks != nullptr ? s.state->outChunks[0] : nullptr;
        if (o != nullptr) {
            const QEngChunk produced = *o;
            if (k + 1 < c.stages.size()) {
                if ((produced.bytes > 0 || (produced.flags & QENG_CHUNK_LAST)) && !feed(c, k + 1, produced))
                    return false;
            } else {
                if (produced.bytes > 0 && produced.data != nullptr)
                    std::fwrite(produced.data, 1, static_cast<std::size_t>(produced.bytes), c.out);
                if (produced.flags & QENG_CHUNK_LAST) c.done = true;
            }
        }
        if (r != 2) return true;
        copy = QEngChunk{};  // 2: more output without new input
    }
}

// Runs a source stage (one without inputs) until its last chunk.
bool run_source(Chain& c) {
    Stage& s = c.stages[0];
    int idle = 0;
    for (;;) {
        const int r = QEngCallProcess(s.state);
        if (r != 1 && r != 2) {
            report(s, "failed");
            return false;
        }
        QEngChunk* o = s.state->outChunks != nullptr ? s.state->outChunks[0] : nullptr;
        if (o == nullptr) {
            std::fprintf(stderr, "qeng-run: %s has no output\n", s.op.c_str());
            return false;
        }
        const QEngChunk produced = *o;
        const bool last = (produced.flags & QENG_CHUNK_LAST) != 0;
        if (c.stages.size() > 1) {
            if ((produced.bytes > 0 || last) && !feed(c, 1, produced)) return false;
        } else if (produced.bytes > 0 && produced.data != nullptr) {
            std::fwrite(produced.data, 1, static_cast<std::size_t>(produced.bytes), c.out);
        }
        if (last) return true;
        // A source that keeps giving nothing would never end.
        idle = produced.bytes > 0 || produced.lines > 0 ? 0 : idle + 1;
        if (idle > 1000) {
            std::fprintf(stderr, "qeng-run: %s delivers nothing\n", s.op.c_str());
            return false;
        }
    }
}

const char usage[] =
    "usage: qeng-run --list\n"
    "       qeng-run <operation> [-<option> [value ...]] ... [: <operation> ...] [--in FILE] [--out FILE]\n"
    "       qeng-run --help\n"
    "\n"
    "Starts the imaging engine (with its registry file, as any host does) and lists the\n"
    "registered operations, or runs one operation, or a chain of them joined by ':', on a\n"
    "byte stream. Each stage after the first takes the output headers of the one before.\n"
    "\n"
    "  --list            one line per operation: name, inputs, outputs, init point, description\n"
    "  <operation>       an operation by its registered name\n"
    "  -<option> value   an argument of the operation before it, matched without regard to\n"
    "                    case against its argument specifiers (codes i b f s #i #f #s; a\n"
    "                    switch takes no value)\n"
    "  --in FILE         the bytes for the first operation's input (default: standard input)\n"
    "  --out FILE        where the last operation's output goes (default: standard output)\n"
    "\n"
    "Example:\n"
    "  qeng-run readint -filename page.int : writeint -filename copy.int\n"
    "\n"
    "Exit status: 0 success; 1 an operation failed (the reason on standard error);\n"
    "2 wrong arguments (this text on standard error).\n";

constexpr int usage_status = 2;

int usage_error() {
    std::fputs(usage, stderr);
    return usage_status;
}

int run_operation(int argc, char** argv) {
    Chain chain;
    const char* in_name = nullptr;
    const char* out_name = nullptr;
    std::vector<FreeDesc> descs;
    descs.reserve(static_cast<std::size_t>(argc));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--in") == 0 && i + 1 < argc) {
            in_name = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_name = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], ":") == 0) {
            if (chain.stages.empty() || i + 1 >= argc || is_option(argv[i + 1])) {
                std::fprintf(stderr, "qeng-run: an operation name must follow ':'\n");
                return usage_error();
            }
            continue;
        }
        if (is_option(argv[i])) {
            if (chain.stages.empty()) {
                std::fprintf(stderr, "qeng-run: unexpected argument %s\n", argv[i]);
                return usage_error();
            }
            if (!add_entry(chain.stages.back().args, descs.back().d, argv, argc, &i)) return usage_error();
            continue;
        }
        if (!chain.stages.empty() && std::strcmp(argv[i - 1], ":") != 0) {
            std::fprintf(stderr, "qeng-run: unexpected argument %s\n", argv[i]);
            return usage_error();
        }
        descs.emplace_back();
        if (descs.back().d == nullptr || QEngFindAndReadFuncDesc(argv[i], descs.back().d) != 1) {
            std::fprintf(stderr, "qeng-run: no operation named %s (qeng-run --list names them)\n", argv[i]);
            return usage_error();
        }
        chain.stages.emplace_back();
        chain.stages.back().op = argv[i];
    }
    if (chain.stages.empty()) return usage_error();

    int status = 0;
    // Each stage starts with the headers of the one before it.
    for (std::size_t k = 0; k < chain.stages.size() && status == 0; ++k) {
        Stage& s = chain.stages[k];
        if (k > 0) {
            s.args.words.push_back(reinterpret_cast<QEngWord>("input:h"));
            s.args.words.push_back(reinterpret_cast<QEngWord>(chain.stages[k - 1].state->outHeaders));
            s.args.words.push_back(0);
        }
        s.args.words.push_back(QENG_ARGV_END);
        const int r = QEngCallInitByName(s.op.c_str(), s.args.words.data(), &s.state);
        s.started = s.state != nullptr;
        if (r != 1) {
            report(s, "failed to start");
            status = 1;
        } else if (k + 1 < chain.stages.size() &&
                   (s.state->outHeaders == nullptr || s.state->outHeaders[0] == nullptr)) {
            std::fprintf(stderr, "qeng-run: %s has no output to chain\n", s.op.c_str());
            status = 1;
        }
    }

    FILE* in = nullptr;
    if (status == 0) {
        in = in_name != nullptr ? std::fopen(in_name, "rb") : stdin;
        chain.out = out_name != nullptr ? std::fopen(out_name, "wb") : stdout;
        if (in == nullptr || chain.out == nullptr) {
            std::fprintf(stderr, "qeng-run: cannot open %s\n", in == nullptr ? in_name : out_name);
            status = 1;
        }
    }
    if (status == 0) {
        Stage& first = chain.stages[0];
        const bool takes_input = first.state->inChunks != nullptr && first.state->inChunks[0] != nullptr;
        if (!takes_input) {
            if (!run_source(chain)) status = 1;
        } else {
            std::vector<unsigned char> block(65536);
            bool last = false;
            // Each turn reads one block; the stream ends with the block flagged as last.
            while (!last && status == 0) {
                const std::size_t n = std::fread(block.data(), 1, block.size(), in);
                last = n < block.size();
                QEngChunk c{};
                c.data = block.data();
                c.bytes = static_cast<int>(n);
                c.flags = last ? QENG_CHUNK_LAST : 0;
                if (!feed(chain, 0, c)) status = 1;
            }
        }
    }
    // Stages end from the last, whose input headers belong to the stage before.
    for (std::size_t k = chain.stages.size(); k-- > 0;)
        if (chain.stages[k].started) QEngAbsoluteCallEnd(chain.stages[k].state);
    if (in != nullptr && in != stdin) std::fclose(in);
    if (chain.out != nullptr && chain.out != stdout && std::fclose(chain.out) != 0) status = 1;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error();
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    Engine engine;
    if (!engine.ok) {
        std::fprintf(stderr, "qeng-run: the engine did not start (registry file)\n");
        return 1;
    }
    if (std::strcmp(argv[1], "--list") == 0) return list_operations();
    return run_operation(argc, argv);
}
