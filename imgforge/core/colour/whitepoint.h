// White points and primaries inside the engine, in forms that tell a value they cannot use
// from memory running out, which the exported forms both report as null.
#pragma once

#include "qeng_colorenc.h"
#include "qeng_matrix.h"

namespace imgforge::colour {

// The white point of a text as QEngStr2WhitePoint reads it (an illuminant name, x y or
// X Y Z), or null when the text gives none. Throws std::bad_alloc.
QEngWhitePoint* white_of_text(const char* text);

// What QEngStrs2WhitePoint, QEngStrs2PrimInfo and QEngStrs2RLabParams make of their
// texts, or null when the texts give none (with the same notices). Throw std::bad_alloc.
QEngWhitePoint* white_of_texts(int kind, const char* const* texts);
QEngPrimInfo* primaries_of_texts(int kind, const char* const* texts);
QEngRLabParams* rlab_of_texts(int count, const char* const* words);

// QEngPrimInfo2Matrix's RGB-to-XYZ matrix, or null when the primaries' chromaticities are
// singular. Throws std::bad_alloc.
QEngMatrix* primaries_to_xyz(const QEngPrimInfo& prim, const QEngWhitePoint& wp);

}  // namespace imgforge::colour
