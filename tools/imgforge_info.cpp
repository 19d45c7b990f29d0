// Reports what the engine registered at its start: libraries, operation descriptors and
// the registry's engine variables, then stops the engine. Usage: imgforge-info [--help]
#include <cstdio>
#include <cstring>

#include "qeng.h"

namespace {

// The engine variables the registry and environment most often set.
const char* const reported_variables[] = {"QE_DATA_PATH", "QE_RELEASE", "QETOP", "QE_OS",
                                          "QENG_TEMP", "QENG_MEMORY_MAX", "QENG_TEMPFILE_MAX"};

// Setting bit 0x20 folds ASCII letters to lower case, so 'L' (0x4C) and 'l' (0x6C) both compare as
// 0x6C.
bool iequal(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    // At least one text has ended here, and they match only if both have: "lib" against
    // "libraries" compares '\0' with 'r' and gives false.
    return *a == *b;
}

// Each registered library takes one more reference for the report and gives it back.
void report_library(const char* name) {
    QEngLibrary* library = nullptr;
    if (QEngRegisterLibrary(name, &library) != 1) {
        // No reference is given back on this path, since the registration did not succeed.
        QEngPrintf("  %s (not loaded)\n", name);
        return;
    }
    const char** version = QEngGetLibraryVersion(library);
    QEngPrintf("  %s version %s\n", name,
               version != nullptr && version[0] != nullptr ? version[0] : "(none)");
    QEngUnregisterLibrary(library);
}

// The libraries and variables the registry file names.
void report_registry(const char* path) {
    QEngIO* in = QEngIO_FileName(path, "r");
    QEngUserCMData* set = nullptr;
    // When the file does not open, the read is skipped and set stays null; the branch below
    // therefore serves both failures and closes the stream only if there is one.
    if (in == nullptr || QEngReadUserCMData(in, &set, 0) != 1) {
        QEngPrintf("  (the registry file cannot be read)\n");
        if (in != nullptr) in->close(in);
        QEngFreeUserCMData(set);
        return;
    }
    in->close(in);
    // Sections are siblings at the top level, their keys are children, and a key's value is the
    // text of its own first child. Under "libraries" only the value counts, as the name to
    // register; under "variables" key and value are both printed.
    for (QEngUserCMData* section = set; section != nullptr; section = section->next) {
        if (section->kind != QENG_UCM_KIND_SECTION) continue;
        const bool libraries = iequal(section->text, "libraries");
        const bool variables = iequal(section->text, "variables");
        for (QEngUserCMData* key = section->child; key != nullptr; key = key->next) {
            // A key without a value yields an empty text, so the calls below never receive a null
            // pointer for it.
            const char* value = key->child != nullptr ? key->child->text : "";
            if (libraries) report_library(value);
            if (variables) QEngPrintf("  variable %s=%s\n", key->text, value);
        }
    }
    // The tree goes last because the key and value texts used in the loop point into it.
    QEngFreeUserCMData(set);
}

const char usage[] =
    "usage: imgforge-info [--help]\n"
    "\n"
    "Starts the imaging engine as any host does (reading the registry file qeregistry.dot\n"
    "found on QE_DATA_PATH), reports the libraries it loaded, the operations they\n"
    "registered and the engine variables in force, then stops the engine.\n"
    "\n"
    "Arguments: none.  --help, -h  print this text.\n"
    "\n"
    "Example:\n"
    "  QE_DATA_PATH=/opt/imgforge/data imgforge-info\n"
    "\n"
    "Exit status: 0 the engine started and stopped cleanly; 1 it did not start or did not\n"
    "stop cleanly (the reason on standard error); 2 wrong arguments.\n";

}  // namespace

int main(int argc, char** argv) {
    // Arguments are settled before the engine starts, so these exits need no shutdown. Help counts
    // only as the sole argument: "--help x" gives argc 3, the usage on standard error and status
    // 2.
    if (argc > 1) {
        const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        if (!help) std::fprintf(stderr, "imgforge-info: unexpected argument %s\n", argv[1]);
        std::fputs(usage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    if (QEngineInit() != 1) {
        QEngFPrintf(stderr, "imgforge: the engine did not start (see QE_DEBUG=1 for why)\n");
        // The engine is ended even after a failed start.
        QEngineAbsoluteEnd();
        return 1;
    }
    const char** version = QEngineVersion();
    QEngPrintf("imgforge: engine started (%s)\n",
               version != nullptr && version[1] != nullptr ? version[1] : "no build stamp");
    char* registry = QEngFindFile("qeregistry", "dot", nullptr);
    QEngPrintf("registry: %s\n", registry != nullptr ? registry : "none (the engine alone)");
    QEngPrintf("libraries:\n");
    if (registry != nullptr)
        report_registry(registry);
    else
        report_library("imgforge");
    // The path is released only after report_registry has finished reading through it.
    qeng_internal_free(registry);

    QEngFuncDesc** list = nullptr;
    int count = 0;
    if (QEngFindAllFuncDesc(&list) == 1) {
        // The list ends with a null entry; a first pass counts it so that the total can precede
        // the names. If the lookup fails, this part of the report is left out and the exit status
        // does not change.
        for (QEngFuncDesc** p = list; *p != nullptr; ++p) ++count;
        QEngPrintf("operations: %d\n", count);
        for (QEngFuncDesc** p = list; *p != nullptr; ++p)
            QEngPrintf("  %s%s%s\n", (*p)->name, (*p)->description != nullptr ? " - " : "",
                       (*p)->description != nullptr ? (*p)->description : "");
        QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(list));
    }
    QEngPrintf("variables:\n");
    for (const char* name : reported_variables) {
        // Here the values come from the engine's own lookup, not from the registry file's text as
        // above. An unset variable and an empty one print alike, as "QETOP=".
        const char* value = QEngGetenv(name);
        QEngPrintf("  %s=%s\n", name, value != nullptr ? value : "");
    }
    const int end = QEngineAbsoluteEnd();
    QEngPrintf("imgforge: engine %s\n", end == 1 ? "stopped" : "did not stop cleanly");
    // Once the engine has started, only its shutdown decides the status: a library reported as not
    // loaded or an unreadable registry file still ends in 0.
    return end == 1 ? 0 : 1;
}
