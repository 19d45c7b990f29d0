// Object references inside the engine: the table's size and contents, for tests.
#pragma once

#include "qeng_objref.h"

namespace imgforge {

// Slots of the object table (0 before the first acquire and after the clean-up).
int objref_slot_count();
// True when obj occupies a slot.
bool objref_in_table(const QEngObj* obj);

}  // namespace imgforge
