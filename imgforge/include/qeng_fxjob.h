/* Tokens of layered TIFF job files and page definitions, as the layered TIFF writer reads
 * them; other readers of the same files use the same tokens. */
#ifndef QENG_FXJOB_H
#define QENG_FXJOB_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Token kinds. */
#define FX_TOKEN_QUOTED 's' /* "text": the text between the double quotes */
#define FX_TOKEN_TAG 'x'    /* <text> */
#define FX_TOKEN_KEY 'n'    /* text: (the text before the colon) */
#define FX_TOKEN_PLAIN 'p'  /* text up to the end of the line or file */
#define FX_TOKEN_LAYER 'l'  /* [text] */
#define FX_TOKEN_END 'e'    /* end of the file; the token is empty */

/* Reads the next token of a job file.
 *   in     in      the stream, read byte by byte from where it stands
 *   token  out     size bytes: the token's text, null-terminated; quotes, brackets and
 *                  the key's colon are left out; a plain token loses its trailing blanks
 *   size   in      bytes of token, at least 1
 *   kind   out     FX_TOKEN_*
 * Blanks between tokens are skipped and "#" starts a comment to the end of the line (also
 * inside a plain token, outside double quotes). Quoted, tag and layer tokens also end at
 * the end of the line. Returns 1 for a token, 0 at the end of the file (kind
 * FX_TOKEN_END, empty token), -1 when the token does not fit in size bytes (token then
 * holds its first size - 1 bytes; the rest of the token is skipped) or an argument is
 * null. */
IMGFORGE_API int fxReadJobToken(QEngIO *in, char *token, size_t size, int *kind);

#ifdef __cplusplus
}
#endif

#endif
