// The chain runner as a program: runs the operations its words name, stage by stage,
// between files and the standard streams.
//
//   qerun <operation> [-<option> value ...] [-infile f ...] [-outfile f ...] : <operation> ...
//   qe<operation> [-<option> ...]          (a link named after the operation)
//
// Standard input feeds the last missing input of the first stage that needs one; standard
// output takes the first output that no file takes. Exit status 0 on success, 1 on a
// failure (the reason on standard error).
#include <cstdio>

#include "qeng.h"
#include "qeng_flowops.h"

int main(int argc, char** argv) {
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
    } else {
        int r = 1;
        while (r == 1) r = QEngCallProcess(state);
        if (r != 2) status = 1;
    }
    if (status != 0 && state != nullptr) {
        const char* m = QEngGetErrorMsg(state);
        if (m != nullptr && *m != '\0') std::fprintf(stderr, "%s", m);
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
