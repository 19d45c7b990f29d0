// Family resource libraries and help files.
#include "famres.h"

namespace sticlient {

namespace {

// Each program's library and help file by family; the first row of a program serves any
// family it has no row for.
struct FamilyFiles {
    ClientProgram program;
    int family;
    const char16_t* library;
    const char16_t* help;
};
// The order of rows matters: files_of falls back to the first row it meets for a program, so
// family 3 has to stay ahead of 2 and 4 for Devpanel. FamilyLibraryName(Devpanel, 7) thus gives
// panelres.dll.
constexpr FamilyFiles family_files[] = {
    {ClientProgram::Twainsrc, 0, u"twainres.dll", u"twainhelpc.chm"},
    {ClientProgram::Twainsrc, 1, u"twainresa.dll", u"twainhelpa.chm"},
    {ClientProgram::Twainsrc, 2, u"twainresb.dll", u"twainhelpb.chm"},
    {ClientProgram::Devpanel, 3, u"panelres.dll", u"twainhelp.chm"},
    {ClientProgram::Devpanel, 2, u"panelresa.dll", u"twainhelpa.chm"},
    {ClientProgram::Devpanel, 4, u"panelresb.dll", u"twainhelpb.chm"},
    {ClientProgram::Briskscanui, 0, u"briskscanres.dll", u"briskscanhelp.chm"},
};

// An exact family match returns at once; otherwise the remembered first row is returned. Null
// comes back just for a program without a row, and both name functions pass that null on.
const FamilyFiles* files_of(ClientProgram program, int family) {
    const FamilyFiles* first = nullptr;
    for (const auto& f : family_files) {
        if (f.program != program) continue;
        if (f.family == family) return &f;
        if (first == nullptr) first = &f;
    }
    return first;
}

}  // namespace

const char16_t* FamilyLibraryName(ClientProgram program, int family) {
    const FamilyFiles* f = files_of(program, family);
    return f != nullptr ? f->library : nullptr;
}

const char16_t* FamilyHelpFileName(ClientProgram program, int family) {
    const FamilyFiles* f = files_of(program, family);
    return f != nullptr ? f->help : nullptr;
}

FamilyResources::~FamilyResources() {
    if (library_ != nullptr) FreeLibrary(library_);
}

bool FamilyResources::Load(int family, const WCHAR* folder) {
    // The old library goes before the new family is checked. Whichever way Load then fails,
    // LoadString uses the own table and not the texts of the previous family.
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = nullptr;
    const char16_t* name = FamilyLibraryName(program_, family);
    if (name == nullptr || folder == nullptr || folder[0] == 0) return false;
    std::u16string path = folder;
    if (path.back() != u'\\') path += u'\\';
    library_ = LoadLibraryW((path + name).c_str());
    return library_ != nullptr;
}

bool FamilyResources::FromOwnModule(UINT id) const {
    switch (program_) {
    case ClientProgram::Devpanel: return id == 26 || id == 83;
    case ClientProgram::Briskscanui: return id == 103 || id == 104;
    default: return false;
    }
}

int FamilyResources::LoadString(UINT id, WCHAR* buffer, int cap) const {
    if (buffer == nullptr || cap <= 0) return 0;
    buffer[0] = 0;
    if (library_ != nullptr && !FromOwnModule(id)) {
        // LoadStringW returns 0 for an id the library lacks, and the search then goes on in the
        // own table.
        const int n = LoadStringW(library_, id, buffer, cap);
        if (n > 0) return n;
    }
    // An entry with id 0 ends the table, so id 0 cannot be found here.
    for (const BP_STRING_ENTRY* e = own_; e != nullptr && e->id != 0; ++e)
        if (e->id == id && e->text != nullptr) {
            // The length is measured in the buffer after the copy, so the result describes what
            // the caller holds.
            BpWcsCopy(buffer, size_t(cap), e->text);
            return int(BpWcsLen(buffer));
        }
    return 0;
}

bool FamilyResources::ShowHelp(int family, uint32_t context, const WCHAR* folder) {
    const char16_t* name = FamilyHelpFileName(program_, family);
    if (name == nullptr) return false;
    std::u16string path;
    if (program_ == ClientProgram::Briskscanui) {
        if (folder == nullptr) return false;
        path = folder;
    } else {
        WCHAR windows[MAX_PATH];
        // For a buffer that is too small the call returns the size it needs, so a count of
        // MAX_PATH or more means there is no usable path.
        const DWORD n = GetWindowsDirectoryW(windows, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return false;
        path = std::u16string(windows) + u"\\system32";
    }
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    help_calls_.push_back(HelpCall{path + name, HH_HELP_CONTEXT, context});
    return true;
}

}  // namespace sticlient
