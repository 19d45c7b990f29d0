// Writes the classic enhancement analysis's built-in defaults text as the installed
// "aieClassic.dat", so the file and the text cannot differ.
#include <cstdio>
#include <cstring>

extern "C" const char* __QEngGetAIEInfoClassicFile_aieinfo(void);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: aieclassic_dat_gen OUT\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    const char* text = __QEngGetAIEInfoClassicFile_aieinfo();
    const std::size_t n = std::strlen(text);
    const bool ok = std::fwrite(text, 1, n, out) == n;
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
