// The program's own string table (progstrings.h).
#include "progstrings.h"

#include <atomic>

namespace briskscanui {

namespace {

// Turns a text id into a UTF-16 string, trying a replaceable resource module first and a table
// compiled into the program second. LoadProgramString reads the module handle that
// SetStringLibrary stored and falls back to OwnString when there is no module or the module gives
// no text; OwnString scans own_texts and leaves the module out. The handle is the one piece of
// state that changes, and it is borrowed, so its owner must keep the module loaded while lookups
// can still use it.
struct Text {
    UINT id;
    // Points at a string literal, which lives as long as the program, so the table needs no
    // cleanup.
    const char16_t* text;
};

// The rows are grouped by use, not sorted by id: 168 comes before 18 and 53 before 52, so a lookup
// must not assume an order. Each id appears once; the search stops at the first match, so a second
// row with the same id would have no effect. Spaces at the end of a text and \r\n breaks inside it
// reach the caller unchanged.
const Text own_texts[] = {
    // The program frame, its tray menu, the sheet, the PIN and walk-up pages.
    {11, u"Start Walk-Up Scanning..."},
    {12, u"Click this button to enable Walk-Up Scanning to your computer from Orvel devices with this capability."},
    {13, u"Require password for scanning to this computer."},
    {15, u"Enter Numeric Password (4 digits):"},
    {16, u"Confirm Numeric Password:"},
    {17, u"Save Password"},
    {34, u"You can now:"},
    {36, u"1. Walk to the multifunction device."},
    {37, u"2. Select your computer as the \"Scan to\" destination, and then select a saved scan settings name from the list displayed."},
    {48, u"3. Press the \"Start\" button to scan the images directly to your computer."},
    {81, u"OK"},
    {88, u"Scan Template Setup"},
    {89, u"Security Settings"},
    {90, u"Walk-Up Scanning"},
    {110, u"Close"},
    {111, u"The Passwords do not match, please re-enter them \r\n before continuing."},
    {112, u"Error - Passwords Don't Match"},
    {120, u"Orvel Scan Utility Menu"},
    {121, u"Exit"},
    {122, u"About"},
    {123, u"Open Orvel Scan Utility"},
    {124, u"AutoRun At Startup"},
    {125, u"Brisk Scan BG Task"},
    {126, u"Orvel Brisk Scan BG Daemon"},
    {134, u"Version"},
    {135, u"Copyright (C) Orvel. All rights reserved."},
    {142, u"Orvel and Lantor are trademarks of Orvel."},
    {143, u"About Orvel Scan Utility"},
    {154, u"Finished"},
    {168, u"Click the \"Finished\" button when you are done."},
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
    // The Scan Settings page and the two delivery pages.
    {4, u"Save to Folder:"},
    {5, u"To:"},
    {6, u"Cc:"},
    {7, u"Subject:"},
    {8, u"Browse..."},
    {9, u"Create New Template"},
    {19, u"5.5 x 8.5\""},
    {22, u"Delete"},
    {23, u"8.5 x 11\""},
    {24, u"Output Color:"},
    {29, u"8.5 x 14\""},
    {31, u"A3"},
    {32, u"Preview image in Orvel Scan Utility "},
    {33, u"8.5 x 13\""},
    {35, u"Save"},
    {44, u"Statement"},
    {49, u"B4"},
    {50, u"Do you want to continue without saving the changes?"},
    {51, u"The template name already exists. The selected template will be overwritten. Do you want to continue?"},
    {53, u"Email Profiles:"},
    {52, u"Folder Profiles:"},
    {56, u"Folder Settings"},
    {71, u"100x100"},
    {72, u"200x200"},
    {73, u"300x300"},
    {74, u"400x400"},
    {75, u"600x600"},
    {77, u"SEF"},
    {83, u"LEF"},
    {84, u"Metric default"},
    {86, u"Confirm Template Delete"},
    {91, u"Copy to Folder"},
    {92, u"Select a folder"},
    {95, u"1 Sided"},
    {96, u"2 Sided"},
    {97, u"2 Sided, Rotate Side 2"},
    {99, u"Message:"},
    {102, u"72x72"},
    {106, u"There are invalid characters in the name field. Please use \r\n alphanumeric characters only. \r\n Spaces "
          u"are not valid."},
    {108, u"There are invalid characters in the Base name field. Please use\r\n alphanumeric characters only. "},
    {113, u"Copy to Email"},
    {144, u"Email Settings"},
    {148, u"Base Attachment Name:"},
    {162, u"Delete Scanned Image"},
    {163, u"Send image directly to Folder"},
    {164, u"Base File Name:"},
    {165, u"Saved Template Settings:"},
    {166, u"< New Saved Template Name >"},
    {167, u"Save a copy in Orvel Scan Utility"},
    {171, u"150x150"},
};

// Atomic, so a lookup on one thread and a change on another exchange a whole handle; this does not
// keep the module loaded.
std::atomic<HMODULE> library{nullptr};

}  // namespace

// Compares ids from the top of the table and copies the matching text into a new string, so id 81
// gives "OK" whatever module is set.
std::u16string OwnString(UINT id) {
    for (const auto& t : own_texts)
        if (t.id == id) return t.text;
    // Id 1, for example, has no row and ends here.
    return {};
}

std::u16string LoadProgramString(UINT id) {
    // The handle is read once into m, so the null test and the load use the same module even if
    // SetStringLibrary runs in between.
    if (HMODULE m = library.load()) {
        WCHAR buffer[1024];
        // LoadStringW returns the number of characters copied, without the terminator, and cuts a
        // longer text to fit, here at 1023. Zero means that the module gave no text, and the
        // program's own table is tried instead.
        const int n = LoadStringW(m, id, buffer, 1024);
        if (n > 0) return std::u16string(buffer, size_t(n));
    }
    return OwnString(id);
}

// Affects lookups that start afterwards; strings already returned are copies and keep their text.
// The previous module is not freed here.
void SetStringLibrary(HMODULE module) { library.store(module); }

}  // namespace briskscanui
