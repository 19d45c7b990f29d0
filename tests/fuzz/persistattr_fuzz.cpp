// Fuzzes persistent-attribute blobs and compressed-buffer states. The first byte chooses
// what the rest is: even, a blob imported with and without acceptAsIs and its name spaces
// read; odd, a compressed-buffer state loaded and expanded (what expands must be the
// recorded size, and storing it again must load back equal). Only the library's own
// exceptions may come out. The cabinet library is the built-in of a machine made for the
// run in a temporary folder, named only while a call runs.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "compressedbuffer.h"
#include "orvelexception.h"
#include "persistentattributes.h"

#include "fuzz_reach.h"

namespace {

struct Machine {
    std::filesystem::path root;
    Machine() {
        char folder[] = "/tmp/persistattr_fuzz.XXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        root = folder;
        std::ofstream(root / "machine") << "root " << root.string() << "\n";
    }
    ~Machine() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// BRISKPLAT_MACHINE names the run's machine for the scope, then what it named before.
struct MachineScope {
    std::string before;
    bool had;
    explicit MachineScope(const Machine& m) {
        const char* b = getenv("BRISKPLAT_MACHINE");
        had = b != nullptr;
        if (had) before = b;
        setenv("BRISKPLAT_MACHINE", (m.root / "machine").c_str(), 1);
    }
    ~MachineScope() {
        if (had) setenv("BRISKPLAT_MACHINE", before.c_str(), 1);
        else unsetenv("BRISKPLAT_MACHINE");
    }
};

void blob(const ByteBuffer& bytes) {
    PersistentAttributes p;
    const ByteBuffer held = p.GetPersistentAttributesState();
    DriverVersion v;
    try {
        if (p.ImportPersistentAttributesState(bytes, v, false, false)) {
            fuzzreach::mark();
            (void)p.GetAttributeBytesNameSpaces().GetNumberOfNameSpaces();
        } else if (!(p.GetPersistentAttributesState() == held)) {
            std::abort();  // a refusal changes nothing
        }
    } catch (const OrvelException&) {
    }
    try {
        if (p.ImportPersistentAttributesState(bytes, v, true, false)) {
            if (!(p.GetPersistentAttributesState() == bytes)) std::abort();
            (void)p.GetAttributeBytesListForNameSpace(PersistentAttributes::skoMsDeviceCapabilitiesNameSpace);
        }
    } catch (const OrvelException&) {
    }
}

void state(const ByteBuffer& bytes) {
    std::unique_ptr<CabCompressedBuffer> b;
    try {
        b = CabCompressedBuffer::CreateWithBufferState(bytes);
    } catch (const OrvelException&) {
        return;
    }
    fuzzreach::mark();
    ByteBuffer out;
    try {
        b->GetOriginalData(out);
    } catch (const OrvelException&) {
        return;
    }
    if (long(out.size()) != std::max(0L, b->GetOriginalDataSize())) std::abort();
    CabCompressedBuffer again;
    again.Store(out);
    ByteBuffer back;
    CabCompressedBuffer::CreateWithBufferState(again.GetCompressedBufferState())->GetOriginalData(back);
    if (!(back == out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const Machine machine;
    const MachineScope scope(machine);
    const ByteBuffer rest(data + 1, data + size);
    if (data[0] & 1) state(rest);
    else blob(rest);
    return 0;
}
