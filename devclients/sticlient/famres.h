// The family resource libraries and help files of the client programs: each program takes
// its resources from a library chosen by device family, loaded by its full path from the
// program's folder, and falls back to its own module's table when the library cannot be
// loaded or lacks a text. Help is opened by family and context, and every call is recorded.
#ifndef STICLIENT_FAMRES_H
#define STICLIENT_FAMRES_H

#include <string>
#include <vector>

#include "briskplat.h"

namespace sticlient {

enum class ClientProgram { Twainsrc, Devpanel, Briskscanui };

// The library's and help file's names of a program's family (twainsrc: the TWAIN family
// index, none or unknown taking family 0; devpanel: the model group 2, 3 or 4, unknown
// taking 3; briskscanui: one of each). Null for a family the program has none for.
const char16_t* FamilyLibraryName(ClientProgram program, int family);
const char16_t* FamilyHelpFileName(ClientProgram program, int family);

// One help call: the help file's full path, the command (HH_HELP_CONTEXT 15) and context.
struct HelpCall {
    std::u16string file;
    UINT command;
    uint32_t context;
};
constexpr UINT HH_HELP_CONTEXT = 15;

class FamilyResources {
public:
    // own: the program's own string table (zero-ended), which every id it asks for has.
    FamilyResources(ClientProgram program, const BP_STRING_ENTRY* own) : program_(program), own_(own) {}
    ~FamilyResources();
    FamilyResources(const FamilyResources&) = delete;
    FamilyResources& operator=(const FamilyResources&) = delete;

    // Loads the family's library from folder (a full backslash path); a library that
    // cannot be loaded leaves the program on its own module. true when one was loaded.
    bool Load(int family, const WCHAR* folder);
    HMODULE library() const { return library_; }
    // The text of id from the library, or from the own module when the library has none
    // (or the id is one the program always takes from its own module); units written.
    int LoadString(UINT id, WCHAR* buffer, int cap) const;
    // Ids always taken from the own module (devpanel's 26 and 83, briskscanui's 103, 104).
    bool FromOwnModule(UINT id) const;
    // Opens the help file of family at context: the file's folder is system32 below the
    // Windows folder (twainsrc, devpanel) or folder (briskscanui). Recorded; false when the
    // program has no help file for the family.
    bool ShowHelp(int family, uint32_t context, const WCHAR* folder = nullptr);
    const std::vector<HelpCall>& help_calls() const { return help_calls_; }

private:
    ClientProgram program_;
    const BP_STRING_ENTRY* own_;
    HMODULE library_ = nullptr;
    std::vector<HelpCall> help_calls_;
};

}  // namespace sticlient

#endif
