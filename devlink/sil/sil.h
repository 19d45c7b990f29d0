/* SIL: the template language of the device. A parser record holds documents (templates
 * and job logs) as trees of nodes named by markers: negative integers, -100 for the first
 * entry of the parser's node table, -101 for the next. Every call takes the parser first;
 * with a null parser every call but sil_destroy_parser fails and records nothing. A call
 * that fails returns 0 (or null) and records a message in the parser: a text beginning
 * with its class ("CALL ERROR:", "SYNTAX ERROR:", "SYSTEM ERROR:", "MEMORY ERROR:",
 * "WARNING:"), the newest five kept. Nothing raises, nothing prints, and the library takes
 * no locks: a parser and its documents belong to one thread at a time; different parsers
 * may be used in different threads at once.
 *
 * Every call that takes a template marker first checks it: "SYSTEM ERROR: unknown opaque
 * marker" for a marker that names no node, then "CALL ERROR: not a valid handle"; "CALL
 * ERROR: not a template" for a node of another class. A service is found among the
 * template's services by name, an attribute among the children of its service's current
 * invocation; names and type names compare ignoring ASCII case. "CALL ERROR: does not
 * exist:" names a missing service or attribute, "CALL ERROR: no current invocation" a
 * service without invocations. Texts are 8-bit in the platform's ANSI code page. */
#ifndef DEVLINK_SIL_H
#define DEVLINK_SIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SilParser SilParser;
typedef int32_t SilMarker;

/* Result classes of the last call (sil_result_class). */
#define SIL_OK 0
#define SIL_WARNING (-3)
#define SIL_CALL_ERROR (-4)
#define SIL_SYNTAX_ERROR (-5)
#define SIL_MEMORY_ERROR (-6)
#define SIL_SYSTEM_ERROR (-7)
#define SIL_OTHER_ERROR (-8)

/* The longest word, quoted string content or value the reader takes, in bytes. */
#define JT_MAX_TOKEN_LENGTH 256

/* A new parser with a copy of name, or null for a null name or no memory. */
SilParser* sil_create_parser(const char* name);
/* Frees the parser with every document in it. Takes null; returns 1. */
int sil_destroy_parser(SilParser* parser);

/* Reads a zero-ended template text. Returns the new template's marker, or 0 when the text
 * is refused (its message recorded; nothing of it is kept) or is empty or only comments
 * (nothing recorded). Warnings (version, encoding, unknown services, types and names)
 * are recorded and the reading goes on. */
SilMarker sil_parse_template(SilParser* parser, const char* text);
/* The template's text, new, zero-ended, ending with a line feed; free it with
 * sil_free_text. Null when a marker check fails, a header value is missing or a value's
 * text is longer than the reader takes (JT_MAX_TOKEN_LENGTH bytes). */
char* sil_encode_template(SilParser* parser, SilMarker tmpl);
/* Frees the template and everything below it; its markers become invalid and their
 * table entries are reused by later nodes. 1, or 0 when a marker check fails. */
int sil_release_template(SilParser* parser, SilMarker tmpl);

/* Adds a service of a type of the general table as the template's last. 0 with "SYNTAX
 * ERROR: unknown or invalid type:" or, for a name the template has, "SYNTAX ERROR: Trying
 * to save multiple definitions for:". */
int sil_add_service(SilParser* parser, SilMarker tmpl, const char* type, const char* name);
/* 1 when the template has the service, else 0; records nothing of its own. */
int sil_has_service(SilParser* parser, SilMarker tmpl, const char* service);
/* Inserts an unnamed invocation right after the service's current one and makes it
 * current (the first when the service has none). A service that no table lists records
 * "WARNING: unknown service:" and succeeds; its attributes take the general types. */
int sil_add_invocation(SilParser* parser, SilMarker tmpl, const char* service);
/* Makes the first invocation current: 1, or 0 when the service has none. */
int sil_rewind_service(SilParser* parser, SilMarker tmpl, const char* service);
/* Adds an attribute of the type as the last of the current invocation (the first
 * invocation becomes current when none was chosen). An unlisted type records "WARNING:
 * unknown attribute type:" and is kept by name. 0 for a duplicate name. */
int sil_add_attribute(SilParser* parser, SilMarker tmpl, const char* service, const char* type, const char* attribute);
/* 1 when the current invocation has the attribute, else 0. */
int sil_has_attribute(SilParser* parser, SilMarker tmpl, const char* service, const char* attribute);

/* Replaces the attribute's values by one made from text by its type; on a refusal (the
 * type's message, or "CALL ERROR: value is a NULL pointer") the old values stay. */
int sil_set_value(SilParser* parser, SilMarker tmpl, const char* service, const char* attribute, const char* text);
/* Set or clear the attribute's star mark; 1. */
int sil_set_star(SilParser* parser, SilMarker tmpl, const char* service, const char* attribute);
int sil_clear_star(SilParser* parser, SilMarker tmpl, const char* service, const char* attribute);
/* A new copy of the first value in its type's native form (int32_t for integer, boolean
 * and enumerated names; float for real; a zero-ended text for string), or null: no value
 * (nothing recorded), or an unknown type ("CALL ERROR: unknown data type"). Free it with
 * sil_free_value under the same type and service. */
void* sil_get_value(SilParser* parser, SilMarker tmpl, const char* service, const char* attribute);
/* A new text of the first value as it is written (unquoted, unescaped), or null when
 * there is none (nothing recorded) or it cannot be written. Free it with sil_free_text. */
char* sil_get_value_text(SilParser* parser, SilMarker tmpl, const char* service, const char* attribute);
/* Frees a value of sil_get_value by its type, found in the service's table, then the
 * general one. 0 with "CALL ERROR: value is null, cannot delete" for a null value, or
 * "CALL ERROR: no type construct to destroy the value" for an unknown type. */
int sil_free_value(SilParser* parser, const char* type, void* value, const char* service);
/* Frees a text the library handed out; 1, or 0 (nothing freed) with a null parser. */
int sil_free_text(SilParser* parser, char* text);

/* The class of the last call's last message (SIL_OK when it recorded none). */
int sil_result_class(const SilParser* parser);
/* The recorded message i (0 the newest, up to 4), borrowed until the next call on the
 * parser; empty when there is none, null for a null parser or i out of range. */
const char* sil_message(const SilParser* parser, int i);

#ifdef __cplusplus
}
#endif
#endif
