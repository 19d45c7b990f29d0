/* Init points of the header operations. Called by name (QEngCallInitByName, qeng_state.h)
 * with an argument vector (qeng_argv.h; in, the caller's, not kept) and the address for
 * the new state (out: the state, or null when none was made). "input:h" is a null-ended
 * list of input header structures, borrowed for the state's life. Results: 1 ready; -1 a
 * set-up failure with its message on the state (free the state with QEngCallEnd whenever
 * one was made); 0 when no state could be made or state is null. */
#ifndef QENG_HEADEROPS_H
#define QENG_HEADEROPS_H

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "QEngModHeader": edits the header while the data pass through untouched.
 * "modify:#s" texts "section:field:value" (the value may hold further colons) set the
 * field to the value exactly as given (the header writer quotes it where header text
 * needs quotes); "delete:#s" texts "section:field" remove one field, "section" the whole
 * section. Modifications are applied in order, then deletions. Messages: "QE-120:
 * Requires input headers.", "QE-120: Expected 1 headers but got %d.", "QE-09: Error
 * getting header manager.", "QE-09: Error flattening header.", "QE-02: Modify string does
 * not have a section.", "QE-02: Modify string does not have a field.", "QE-09: Error
 * parsing header.", "QE-02: Error parsing arguments.", "QE-06: Error editing header.". */
IMGFORGE_API int QEngModHeader(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
