// The quick-scan program's own string table: the texts its list, delivery and mail code
// shows, by the ids of its resource library.
#ifndef BRISKSCANUI_PROGSTRINGS_H
#define BRISKSCANUI_PROGSTRINGS_H

#include <string>

#include "briskplat.h"

namespace briskscanui {

// The text of id: from the resource library when one is set and holds it, else the
// program's own; empty for an id neither has.
std::u16string LoadProgramString(UINT id);
// The program's own text only (the mailer's messages never come from the library).
std::u16string OwnString(UINT id);
// The resource library the texts are looked up in first (borrowed; null: none).
void SetStringLibrary(HMODULE module);

}  // namespace briskscanui

#endif
