/* A small reader of a plain XML dialect and the typed getters of the settings file.
 *
 * Every "<" opens a tag: there are no declarations, comments, processing instructions,
 * CDATA sections or references ("&" is an ordinary character). Attribute values may be
 * quoted or bare. An element's text is its last non-blank text piece, trimmed. Elements
 * nest at most 64 deep. Every node, name and value is a block of the context; every error
 * prints "XML_ParseError in line: <n>" and its message through the context's printer and
 * takes the context's error exit. In paths "/" separates steps; in configuration keys "_"
 * stands for "/". */
#ifndef CONVPIPE_QCFG_XML_H
#define CONVPIPE_QCFG_XML_H

#include <stdint.h>
#include <stdio.h>

#include "sstate.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XML_MAX_DEPTH 64

typedef struct XmlAttribute {
    char *name, *value;
    struct XmlAttribute *next;
} XmlAttribute;

typedef struct XmlElement {
    char *name;
    char *text; /* or null */
    XmlAttribute *attributes;
    struct XmlElement *parent, *firstChild, *nextSibling;
    SState *ss;
} XmlElement;

/* The document's root, owned by the caller (XML_FreeDocument), or null after an error. */
XmlElement *XML_Parse(SState *ss, FILE *file);
void XML_FreeDocument(XmlElement *root);

/* The first child with each step's exact name, or null. */
XmlElement *XML_FindElement(XmlElement *element, const char *path);
/* The attribute named by the path's last step on the element its other steps reach. */
const char *XML_FindAttribute(XmlElement *element, const char *path);
/* The child of that name, appended when missing; null (and the error exit) for no name. */
XmlElement *XML_EnsureElementChild(XmlElement *element, const char *name);
/* The names below ancestor down to element, joined by "/", a context block; null (with
 * the information "XML_PathNameFrom: <a> NOT IN <b>") when ancestor is not above it. */
char *XML_PathNameFrom(XmlElement *element, XmlElement *ancestor);

/* The child named by key, the information "Info: <key> not found in <path>" when missing. */
XmlElement *SState_FindChild(XmlElement *element, const char *key);

/* The integer in the text of the key's child "I" (0 and the error exit when it has none). */
int32_t QCfg_GetInt(XmlElement *element, const char *key);
/* The real in the text of the key's child "D". */
double QCfg_GetDouble(XmlElement *element, const char *key);
/* The byte table of the key: "CfgSiz" entries (a zeroed context block), one byte for each
 * child element's text. Null (count 0) when there is no element or no such key. "CfgMax"
 * absent or 256 or more, "CfgMin" absent or negative, more children than "CfgSiz", or
 * children under a "CfgSiz" that is not positive take the error exit. */
unsigned char *QCfg_GetUChAry(XmlElement *element, const char *key, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_QCFG_XML_H */
