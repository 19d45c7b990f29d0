// cabtool: the in-memory cabinet code from the shell, for outside judges.
//   cabtool compress IN OUT   IN as the one file "//Uncompressed-Data//" of a cabinet
//   cabtool expand IN OUT     the cabinet IN's file "//Uncompressed-Data//"
//   cabtool store IN OUT      IN stored in a cabinet compressed buffer; OUT its state
//   cabtool load IN OUT       the state IN loaded; OUT its original data
// Without BRISKPLAT_MACHINE a machine of a new temporary folder serves (the cabinet library
// is the machine's built-in). Exit 0 on success, 1 with the failure's identifier, 2 for bad
// arguments or files.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "compressedbuffer.h"
#include "orvelexception.h"

namespace {

bool read_file(const char* path, ByteBuffer& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const char* path, const ByteBuffer& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: cabtool compress|expand|store|load IN OUT\n";
        return 2;
    }
    std::filesystem::path scratch;
    if (getenv("BRISKPLAT_MACHINE") == nullptr) {
        char folder[] = "/tmp/cabtool.XXXXXX";
        if (mkdtemp(folder) == nullptr) return 2;
        scratch = folder;
        std::ofstream(scratch / "machine") << "root " << scratch.string() << "\n";
        setenv("BRISKPLAT_MACHINE", (scratch / "machine").c_str(), 1);
    }
    const std::string verb = argv[1];
    ByteBuffer in, out;
    int rc = 0;
    if (!read_file(argv[2], in)) {
        std::cerr << "cabtool: cannot read " << argv[2] << "\n";
        rc = 2;
    } else {
        try {
            if (verb == "compress") {
                CabCompressedBuffer::CompressBuffer(in.getLpbyte(), in.size(), out, -1);
            } else if (verb == "expand") {
                CabCompressedBuffer::UncompressBuffer(in, out);
            } else if (verb == "store") {
                CabCompressedBuffer buffer;
                buffer.Store(in);
                out = buffer.GetCompressedBufferState();
            } else if (verb == "load") {
                CabCompressedBuffer::CreateWithBufferState(in)->GetOriginalData(out);
            } else {
                std::cerr << "cabtool: unknown verb " << verb << "\n";
                rc = 2;
            }
            if (rc == 0 && !write_file(argv[3], out)) {
                std::cerr << "cabtool: cannot write " << argv[3] << "\n";
                rc = 2;
            }
        } catch (const std::exception& e) {
            const CYString id = OrvelException::GetExceptionIdentifierForUserDisplay(e);
            std::vector<char> text = id.GetAsMultiByte();
            std::cerr << "cabtool: failed " << (text.empty() ? "" : text.data()) << "\n";
            rc = 1;
        }
    }
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    return rc;
}
