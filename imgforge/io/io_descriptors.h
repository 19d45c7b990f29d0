// The descriptors of the file reader and writer operations.
#pragma once

#include "qeng_desc.h"

namespace imgforge::io {

// Gives code outside the defining sources a way to name each operation's constant descriptor
// without knowing how it is built. The extern matters: a const object at namespace scope is
// otherwise private to its source file in C++, so a definition has to see this declaration or
// carry its own extern to link.
extern const QEngFuncDesc readint_descriptor;
extern const QEngFuncDesc writeint_descriptor;
extern const QEngFuncDesc readmem_descriptor;
extern const QEngFuncDesc qfreadmem_descriptor;
extern const QEngFuncDesc writemem_descriptor;
extern const QEngFuncDesc readtifop_descriptor;
extern const QEngFuncDesc readjpgop_descriptor;
extern const QEngFuncDesc readpdf_descriptor;
extern const QEngFuncDesc readimage_descriptor;
extern const QEngFuncDesc readtif_descriptor;
extern const QEngFuncDesc readjpg_descriptor;
extern const QEngFuncDesc writepdf_descriptor;
extern const QEngFuncDesc writetifop_descriptor;
extern const QEngFuncDesc writejpgop_descriptor;
extern const QEngFuncDesc writejpg_descriptor;
extern const QEngFuncDesc writetif_descriptor;
extern const QEngFuncDesc writejp2_descriptor;
extern const QEngFuncDesc writeimage_descriptor;
extern const QEngFuncDesc readtifql_descriptor;
extern const QEngFuncDesc writetifql_descriptor;

}  // namespace imgforge::io
