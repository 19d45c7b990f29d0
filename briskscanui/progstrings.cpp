// The program's own string table (progstrings.h).
#include "progstrings.h"

#include <atomic>

namespace briskscanui {

namespace {

struct Text {
    UINT id;
    const char16_t* text;
};

const Text own_texts[] = {
    {18, u"Confirm Delete"},
    {20, u"Scan Settings"},
    {25, u"Color"},
    {26, u"Black and White"},
    {27, u"Sides to Scan:"},
    {30, u"11 x 17\""},
    {38, u"Automatic"},
    {39, u"Letter"},
    {41, u"A5"},
    {42, u"A4"},
    {45, u"Executive"},
    {46, u"US Folio"},
    {47, u"Legal"},
    {54, u"ISO B5"},
    {55, u"B5 JIS"},
    {58, u"Example:"},
    {60, u"Mixed"},
    {61, u"Text"},
    {62, u"Photo"},
    {63, u"1-sided originals"},
    {64, u"2-sided originals"},
    {65, u"JPEG"},
    {66, u"Single-page TIFF "},
    {67, u"Multi-page TIFF "},
    {68, u"PDF"},
    {69, u"BMP"},
    {70, u"GIF"},
    {78, u"File Format:"},
    {79, u"Original Size:"},
    {80, u"Resolution:"},
    {85, u"Are you sure?"},
    {103, u"No email client is configured on the system.\r\nPlease configure an email client and try again."},
    {104, u"Error-No email client found"},
    {107, u"Error - Invalid Name"},
    {109, u"The folder you specified is not valid. Please enter a valid folder \r\n before continuing."},
    {115, u"Error - Invalid Folder"},
    {118, u"Original Type:"},
    {119, u"Graphics"},
    {127, u"Orvel Scan Utility"},
    {131, u"Copy to Folder"},
    {132, u"Scan to Email"},
    {137, u"Size"},
    {140, u"BW"},
    {147, u"5.5 x 8.5 inches"},
    {149, u"Scan profile name already exists. The selected scan profile will be overwritten. Do you want to "
          u"continue?"},
    {150, u"There are invalid characters in the Profile name field. Please use \r\n alphanumeric characters only. "},
    {159, u"The email address you have entered is incorrect.\r\nPlease correct before continuing."},
    {160, u"Error - Invalid Email Address"},
    {161, u"< New Saved Profile Name >"},
    {169, u"< File Name >"},
    {170, u"Automatic (1st page)"},
    {172, u"5.5 x 7\""},
    {173, u"There are invalid characters in the name field. Please use \r\n alphanumeric characters only. "},
};

std::atomic<HMODULE> library{nullptr};

}  // namespace

std::u16string OwnString(UINT id) {
    for (const auto& t : own_texts)
        if (t.id == id) return t.text;
    return {};
}

std::u16string LoadProgramString(UINT id) {
    if (HMODULE m = library.load()) {
        WCHAR buffer[1024];
        const int n = LoadStringW(m, id, buffer, 1024);
        if (n > 0) return std::u16string(buffer, size_t(n));
    }
    return OwnString(id);
}

void SetStringLibrary(HMODULE module) { library.store(module); }

}  // namespace briskscanui
