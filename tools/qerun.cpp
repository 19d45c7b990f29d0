// The chain runner as a program: runs the operations its words name, stage by stage,
// between files and the standard streams.
//
//   qerun <operation> [-<option> value ...] [-infile f ...] [-outfile f ...] : <operation> ...
//   qe<operation> [-<option> ...]          (a link named after the operation)
//
// Standard input feeds the last missing input of the first stage that needs one; standard
// output takes the first output that no file takes. Exit status 0 on success (and after a
// help text that was asked for), 1 on a failure (the reason on standard error), 2 on wrong
// arguments (with the usage).
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "qeng.h"
#include "qeng_flowops.h"

namespace {

const char usage[] =
    "usage: qerun <operation> [-<option> value ...] [-infile f ...] [-outfile f ...] [: <operation> ...]\n"
    "       qe<operation> [-<option> value ...]     (a link to qerun named after the operation)\n"
    "       qerun --help\n"
    "\n"
    "Runs a chain of imaging-engine operations, stage by stage; ':' separates the stages.\n"
    "Each stage's input is the output of the stage before it, formatted automatically to what\n"
    "the operation accepts (colour space, depth, interleave) unless -noauto is given.\n"
    "\n"
    "  <operation>            a registered operation (qerun alone lists them)\n"
    "  -<option> value        an argument of that operation (qerun <operation> -help lists them)\n"
    "  -infile f ...          files read as the stage's inputs\n"
    "  -outfile f ...         files written from the stage's outputs\n"
    "  -chunklines min [max]  lines per chunk handed to the stage\n"
    "  -noauto                no automatic formatting in front of the stage\n"
    "  -help                  print the stage's options\n"
    "Standard input feeds the last missing input of the first stage that needs one (when it\n"
    "is a file or a pipe); standard output takes the first output that no file takes.\n"
    "\n"
    "Example:\n"
    "  qerun readimage -filename page.tif : writepdf -filename page.pdf\n"
    "\n"
    "Exit status: 0 success, or a help text that was asked for; 1 the chain failed (the\n"
    "reason on standard error); 2 wrong arguments (this text on standard error).\n";

constexpr int usage_status = 2;

bool asked_for_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strcasecmp(argv[i], "-help") == 0) return true;
    return false;
}

// Whether the runner refused the words themselves (and printed the general or a stage's
// help, when the message is empty) rather than failing to run them.
bool refused_words(const char* message) {
    if (message == nullptr || *message == '\0') return true;
    return std::strstr(message, "Printed usage for single ipo") != nullptr ||
           std::strstr(message, "Error in reading description of") != nullptr ||
           std::strstr(message, "can't figure out what QEngine to run") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (QEngineInit() != 1) {
        std::fprintf(stderr, "qerun: the engine did not start\n");
        return 1;
    }
    auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    int count = argc;
    QEngWord args[] = {w("argv:iv"), w(&count), w(argv), 0, w("progname:s"), w("qerun"), 0,
                       w("stdinAvailable:"), 0, w("stdoutAvailable:"), 0, QENG_ARGV_END};
    QEngState* state = nullptr;
    int status = 0;
    if (QERun(args, &state) != 1) {
        status = 1;
        const char* m = state != nullptr ? QEngGetErrorMsg(state) : nullptr;
        if (refused_words(m)) {
            if (m != nullptr && *m != '\0') std::fprintf(stderr, "%s", m);
            const bool help = (m == nullptr || *m == '\0') && asked_for_help(argc, argv);
            if (!help) std::fputs(usage, stderr);
            if (state != nullptr) QEngCallEnd(state);
            QEngineAbsoluteEnd();
            return help ? 0 : usage_status;
        }
    } else {
        int r = 1;
        while (r == 1) r = QEngCallProcess(state);
        if (r != 2) status = 1;
    }
    if (status != 0 && state != nullptr) {
        const char* m = QEngGetErrorMsg(state);
        // Inner operations' messages do not all end their line.
        if (m != nullptr && *m != '\0') std::fprintf(stderr, "%s%s", m, m[std::strlen(m) - 1] == '\n' ? "" : "\n");
    }
    if (state != nullptr) {
        int r = QEngCallEnd(state);
        if (r == -1) {
            const char* m = QEngGetErrorMsg(state);
            if (m != nullptr && *m != '\0') std::fprintf(stderr, "%s", m);
            status = 1;
            for (int tries = 0; tries < 8 && r == -1; ++tries) r = QEngCallEnd(state);
        }
    }
    std::fflush(stdout);
    QEngineAbsoluteEnd();
    return status;
}
