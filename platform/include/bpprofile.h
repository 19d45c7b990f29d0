/* bpprofile: the ANSI profile-file calls (".ini" files) with Windows' rules. A file is
 * read whole at every call and written whole (BpReplaceFileContents) at every change, so
 * there is no cache to flush and another program's writes are seen at once.
 *
 * The file: "[name]" lines start a section, "key=value" lines are its entries; lines
 * starting with ';' (after blanks) and blank lines are comments, kept on rewriting. Section
 * and key names are trimmed of blanks and compared ignoring ASCII case; the first of equal
 * names counts. A value is trimmed of blanks, and one enclosed in a pair of equal quotes
 * (" or ') loses them on reading. A line of a section without '=' is a key without value.
 * Text is bytes in the ANSI code page (GetACP); a file starting with the UTF-16LE
 * byte-order mark is read as UTF-16 and converted, and is written back in that form.
 * Line ends "\r\n" or "\n" are both read; lines the calls write end in "\r\n".
 *
 * A "list" is zero-terminated strings one after another ended by an empty string.
 * file is the ANSI name of the file (a backslash path, as every path of the layer). */
#ifndef BPPROFILE_H
#define BPPROFILE_H

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value of key in section into buffer (size bytes): the bytes copied without the
 * terminator; a value longer than size - 1 is cut to size - 1 (the result then). The default
 * (null: empty) is trimmed of trailing blanks and copied when the key or the file is
 * missing. A null key gives the list of the section's keys, a null section the list of the
 * file's sections; a list that does not fit is cut to size - 2 bytes of names, both last
 * bytes zero, and size - 2 is the result. 0 for a null buffer or a size of 0. */
BRISKPLAT_API DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* fallback, char* buffer,
                                             DWORD size, const char* file);
/* The value as a number: an optional sign, then decimal digits, or "0x" and hexadecimal
 * digits, up to the first other character (none: 0); as an unsigned 32-bit word, so -5
 * gives 0xFFFFFFFB. fallback when the key, the section or the file is missing. */
BRISKPLAT_API UINT GetPrivateProfileIntA(const char* section, const char* key, int fallback, const char* file);
/* Sets key's value in section, the section added at the end of the file and the key after
 * the section's last entry when missing, the file made when missing. A null value removes
 * the key, a null key the whole section (a missing one: nothing changes, TRUE). FALSE with
 * ERROR_INVALID_PARAMETER for a null section or file, with the file's error when it cannot
 * be read or written. */
BRISKPLAT_API BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                              const char* file);
/* The section's entries as a list of "key=value" strings (a key without value alone), each
 * as its line stands, trimmed of blanks; the bytes copied without the final zero. An entry
 * that does not fit is cut and the list ends there: size - 2 is then the result. 0 for a
 * missing section or file, a null buffer or a size below 2 (then nothing is written). */
BRISKPLAT_API DWORD GetPrivateProfileSectionA(const char* section, char* buffer, DWORD size, const char* file);
/* Replaces the section's entries by the list's strings (each a line; "key=value" strings
 * take the place of the section's lines, comments of the section dropped); a missing
 * section is added at the end. A null list removes the section. FALSE as
 * WritePrivateProfileStringA. */
BRISKPLAT_API BOOL WritePrivateProfileSectionA(const char* section, const char* data, const char* file);
/* The list of the file's section names (as GetPrivateProfileStringA with a null section):
 * the bytes copied without the final zero, size - 2 when cut. */
BRISKPLAT_API DWORD GetPrivateProfileSectionNamesA(char* buffer, DWORD size, const char* file);
/* size bytes of data stored as the value: two upper-case hexadecimal digits a byte, then two
 * for the checksum (the bytes' sum modulo 256). Reading takes a value of exactly that form,
 * checksum right, into data; FALSE otherwise (ERROR_INVALID_DATA, data unchanged; a missing
 * key ERROR_FILE_NOT_FOUND). A null data on writing removes the key. */
BRISKPLAT_API BOOL GetPrivateProfileStructA(const char* section, const char* key, void* data, UINT size,
                                            const char* file);
BRISKPLAT_API BOOL WritePrivateProfileStructA(const char* section, const char* key, const void* data, UINT size,
                                              const char* file);

#ifdef __cplusplus
}
#endif
#endif
