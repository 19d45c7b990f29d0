// Test tooling: starts the engine (with its registry file, as any host), then lists the
// registered operations or runs one by name on a byte stream.
//
//   qeng-run --list
//   qeng-run <operation> [-<option> [value ...]] ... [--in FILE] [--out FILE]
//
// Options are matched, without regard to case, against the operation's argument
// specifiers; the codes i, b, f, s, no code (a switch), #i, #f and #s are understood.
// The input file (default: standard input) goes to input chunk 0 in blocks, the last one
// flagged as the last chunk; output chunk 0 goes to the output file (default: standard
// output). Exit status 0 on success, 1 on a failure (the reason on standard error).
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
    ~FreeDesc() { QEngFreeFuncDesc(d); }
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
    std::deque<char*> text_ptrs;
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
        a.texts.emplace_back(text);
        a.text_ptrs.push_back(a.texts.back().data());
        a.words.push_back(reinterpret_cast<QEngWord>(&a.text_ptrs.back()));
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

int run_operation(int argc, char** argv) {
    const char* op = argv[1];
    FreeDesc desc;
    if (desc.d == nullptr || QEngFindAndReadFuncDesc(op, desc.d) != 1) {
        std::fprintf(stderr, "qeng-run: no operation named %s\n", op);
        return 1;
    }
    Args args;
    const char* in_name = nullptr;
    const char* out_name = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--in") == 0 && i + 1 < argc) {
            in_name = argv[++i];
        } else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out_name = argv[++i];
        } else if (is_option(argv[i])) {
            if (!add_entry(args, desc.d, argv, argc, &i)) return 1;
        } else {
            std::fprintf(stderr, "qeng-run: unexpected argument %s\n", argv[i]);
            return 1;
        }
    }
    args.words.push_back(QENG_ARGV_END);

    FILE* in = in_name != nullptr ? std::fopen(in_name, "rb") : stdin;
    FILE* out = out_name != nullptr ? std::fopen(out_name, "wb") : stdout;
    if (in == nullptr || out == nullptr) {
        std::fprintf(stderr, "qeng-run: cannot open %s\n", in == nullptr ? in_name : out_name);
        return 1;
    }
    QEngState* state = nullptr;
    if (QEngCallInitByName(op, args.words.data(), &state) != 1) {
        const char* msg = state != nullptr ? QEngGetErrorMsg(state) : nullptr;
        std::fprintf(stderr, "qeng-run: %s failed to start: %s\n", op, msg != nullptr ? msg : "");
        if (state != nullptr) QEngCallEnd(state);
        return 1;
    }
    int status = 0;
    std::vector<unsigned char> block(65536);
    bool last = false;
    // Each turn reads one block; the stream ends with the block flagged as last.
    while (!last && status == 0) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), in);
        last = n < block.size();
        if (QEngSetChunk(state->inChunks, 0, block.data(), static_cast<int>(n), 0) != 1) {
            std::fprintf(stderr, "qeng-run: %s takes no input stream\n", op);
            status = 1;
            break;
        }
        QEngSetChunkFlags(state->inChunks, 0, last ? QENG_CHUNK_LAST : 0);
        for (int turn = 0;; ++turn) {
            const int r = QEngCallProcess(state);
            if (r == 1 || r == 2) {
                void* data = nullptr;
                int bytes = 0, lines = 0;
                if (QEngGetChunk(state->outChunks, 0, &data, &bytes, &lines) == 1 && bytes > 0)
                    std::fwrite(data, 1, static_cast<std::size_t>(bytes), out);
            } else if (r < 0 || state->error) {
                std::fprintf(stderr, "qeng-run: %s: %s\n", op,
                             QEngGetErrorMsg(state) != nullptr ? QEngGetErrorMsg(state) : "failed");
                status = 1;
            }
            if (r != 2 || status != 0) break;
            // 2: more output without new input.
            QEngSetChunk(state->inChunks, 0, block.data(), 0, 0);
        }
    }
    QEngAbsoluteCallEnd(state);
    if (in != stdin) std::fclose(in);
    if (out != stdout && std::fclose(out) != 0) status = 1;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qeng-run --list | <operation> [-option value...] [--in F] [--out F]\n");
        return 1;
    }
    Engine engine;
    if (!engine.ok) {
        std::fprintf(stderr, "qeng-run: the engine did not start (registry file)\n");
        return 1;
    }
    if (std::strcmp(argv[1], "--list") == 0) return list_operations();
    return run_operation(argc, argv);
}
