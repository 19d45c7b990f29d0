/* The engine's XML documents: a tree of elements with ordered attributes and ordered items
 * (child elements, texts, processing instructions, comments), a reader of single-byte XML
 * 1.0 text with an internal DTD subset, and a compact and an indented writer.
 *
 * A parsed document hangs below a pseudo element named ".root" that holds the document
 * element and the comments and processing instructions around it. Element nodes are the
 * only nodes callers hold; texts, comments and processing instructions live in their
 * element's item list. A tree is owned by whoever holds its top. Texts returned by the
 * query functions belong to the tree and stay valid until their item or element is deleted
 * or changed; texts passed to the building functions are copied. All memory is engine
 * memory (qeng_memory.h).
 *
 * Each element has an attribute cursor and an item cursor that the query functions and the
 * writers move, so a tree is walked by one caller at a time. Null arguments are accepted
 * everywhere and give 0, -1 or null as stated. "Status" results are 1 for success and 0
 * for a null element or exhausted memory (the element is then unchanged). */
#ifndef QENG_XML_H
#define QENG_XML_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item kinds. */
#define QENG_XML_TEXT 1
#define QENG_XML_ELEMENT 2
#define QENG_XML_PI 3
#define QENG_XML_COMMENT 4

typedef struct QEngXML QEngXML;

typedef struct QEngXMLAttr {
    char *name;  /* owned */
    char *value; /* owned */
} QEngXMLAttr;

typedef struct QEngXMLPI {
    char *target; /* owned */
    char *text;   /* owned */
} QEngXMLPI;

/* kind QENG_XML_*; ptr: the text (char *), the element (QEngXML *), the QEngXMLPI or the
 * comment text, owned by the item. */
typedef struct QEngXMLItem {
    int kind;
    void *ptr;
} QEngXMLItem;

/* One element. Read the fields; change them only through the functions below. A text item
 * never directly follows another text item; an element item's node has this element as
 * its parent. */
struct QEngXML {
    char *name;          /* ".root" for the pseudo element */
    int numAttrs;
    int maxAttrs;
    QEngXMLAttr *attrs;  /* in insertion (parse) order */
    int attrCursor;      /* -1 before the first attribute */
    int numItems;
    int maxItems;
    QEngXMLItem *items;  /* in document order */
    int itemCursor;      /* -1 before the first item */
    QEngXML *parent;     /* null at the top of a tree */
};

/* The indented writer's format: spaces per level and the starting level. */
typedef struct QEngXMLFormat {
    int indent;
    int level;
} QEngXMLFormat;

/* Callbacks of QEngXMLTraverse: 1 goes on, anything else stops the walk. */
typedef int (*QEngXMLElementCallback)(void *user, QEngXML *child);
typedef int (*QEngXMLTextCallback)(void *user, const char *text);
typedef int (*QEngXMLPICallback)(void *user, const char *target, const char *text);
typedef int (*QEngXMLCommentCallback)(void *user, const char *text);

/* ---- Navigation and queries ---- */

/* The element's name (borrowed); null for null. */
IMGFORGE_API const char *QEngXMLGetName(const QEngXML *element);

/* The element's parent; null at the top or for null. */
IMGFORGE_API QEngXML *QEngXMLGetParent(const QEngXML *element);

/* The top of node's tree (node itself when it has no parent); null for null. */
IMGFORGE_API QEngXML *QEngXMLFindDotRoot(QEngXML *node);

/* The document element: when the top of node's tree is named ".root", its first element
 * item (null when it has none); otherwise the top itself. Null for null. */
IMGFORGE_API QEngXML *QEngXMLFindRoot(QEngXML *node);

/* 1 for null and for an element that has at least one item; 0 for an element without
 * items. (The sense is the historical one: "empty" answers 1 when there is content.) */
IMGFORGE_API int QEngXMLIsEmpty(const QEngXML *element);

/* The attribute count; -1 for null. */
IMGFORGE_API int QEngXMLGetNumAttrs(const QEngXML *element);

/* Name or value of attribute index (0-based); null outside 0 to count - 1. */
IMGFORGE_API const char *QEngXMLGetAttrName(const QEngXML *element, int index);
IMGFORGE_API const char *QEngXMLGetAttrValue(const QEngXML *element, int index);

/* The value of the first attribute named exactly name (case-sensitive); null when none. */
IMGFORGE_API const char *QEngXMLGetAttrByName(const QEngXML *element, const char *name);

/* Attribute cursor := -1. Returns element. */
IMGFORGE_API QEngXML *QEngXMLResetAttrs(QEngXML *element);

/* Advances the attribute cursor by one, not past the count. 1; 0 for null. */
IMGFORGE_API int QEngXMLNextAttr(QEngXML *element);

/* Advance the attribute cursor by one and return that attribute's name or value; null at
 * the end (the cursor then equals the count). */
IMGFORGE_API const char *QEngXMLGetNextAttrName(QEngXML *element);
IMGFORGE_API const char *QEngXMLGetNextAttrValue(QEngXML *element);

/* Name or value of the attribute at the cursor; null when the cursor is on none. */
IMGFORGE_API const char *QEngXMLGetCurrentAttrName(const QEngXML *element);
IMGFORGE_API const char *QEngXMLGetCurrentAttrValue(const QEngXML *element);

/* Item cursor := -1. Returns element. */
IMGFORGE_API QEngXML *QEngXMLReset(QEngXML *element);

/* Advances the item cursor by one, not past the count. 1; 0 for null. */
IMGFORGE_API int QEngXMLNext(QEngXML *element);

/* The kind (QENG_XML_*) of the item at the cursor; 0 when the cursor is on none. */
IMGFORGE_API int QEngXMLCurrentType(const QEngXML *element);

/* The "GetNext" family shares the item cursor: from -1 to count - 1 it first moves one
 * step, then skips items of other kinds (names, targets) and stops on the match, which it
 * returns; when none is found the cursor is left at the count, so later calls keep
 * returning null until QEngXMLReset. */
/* The next child element. */
IMGFORGE_API QEngXML *QEngXMLGetNextChild(QEngXML *element);
/* The next child element named exactly name. */
IMGFORGE_API QEngXML *QEngXMLGetNextChildByName(QEngXML *element, const char *name);
/* The next text item's text. */
IMGFORGE_API const char *QEngXMLGetNextText(QEngXML *element);
/* The next comment's text. */
IMGFORGE_API const char *QEngXMLGetNextComment(QEngXML *element);
/* The text of the next processing instruction whose target is exactly target. */
IMGFORGE_API const char *QEngXMLGetNextProcessingInstruction(QEngXML *element,
                                                             const char *target);
/* The target of the next processing instruction. */
IMGFORGE_API const char *QEngXMLGetNextProcessingInstructionTarget(QEngXML *element);

/* Target or text of the item at the cursor when it is a processing instruction; else
 * null. */
IMGFORGE_API const char *QEngXMLGetCurrentProcessingInstructionTarget(const QEngXML *element);
IMGFORGE_API const char *QEngXMLGetCurrentProcessingInstructionText(const QEngXML *element);

/* Calls, for each direct item of element in order, the callback of its kind (a null
 * callback counts as returning 1). Returns the first result other than 1, which stops the
 * walk; 1 when every item was visited; 0 for a null element. An element callback that
 * wants the subtree calls QEngXMLTraverse itself. */
IMGFORGE_API int QEngXMLTraverse(QEngXML *element, void *user,
                                 QEngXMLElementCallback on_element,
                                 QEngXMLTextCallback on_text, QEngXMLPICallback on_pi,
                                 QEngXMLCommentCallback on_comment);

/* ---- Building and editing ---- */

/* A new element named name (copied), without parent, attributes or items, owned by the
 * caller (QEngXMLDeleteBranch). Null for a null name or when memory runs out. */
IMGFORGE_API QEngXML *QEngXMLNewElement(const char *name);

/* Sets the value of the attribute named name in place, or appends the attribute. Status
 * (0 also for a null name or value). */
IMGFORGE_API int QEngXMLSetAttr(QEngXML *element, const char *name, const char *value);

/* Removes the first attribute named name, moving the last attribute into its place. 1,
 * also when there is none; 0 for a null element. */
IMGFORGE_API int QEngXMLUnsetAttr(QEngXML *element, const char *name);

/* Appends child (which must have no parent) as an element item and makes element its
 * parent; the tree owns it from then on. Status (0 also for a null child, a child that has
 * a parent, or a child that is element or one of its ancestors). */
IMGFORGE_API int QEngXMLAppendChild(QEngXML *element, QEngXML *child);

/* Appends a copy of text as a text item, or concatenates it to a text item that is the
 * element's last item. Status (0 also for a null text). */
IMGFORGE_API int QEngXMLAppendText(QEngXML *element, const char *text);

/* Appends a comment item holding a copy of text. Status. */
IMGFORGE_API int QEngXMLAppendComment(QEngXML *element, const char *text);

/* Appends a processing instruction of target and text (copied). Status. */
IMGFORGE_API int QEngXMLAppendPI(QEngXML *element, const char *target, const char *text);

/* Appends a new child element named name holding one text item text. Status. */
IMGFORGE_API int QEngXMLAppendChildText(QEngXML *element, const char *name, const char *text);

/* Detaches element from its parent (later items move up one place; the parent's cursor is
 * not changed). The element keeps its subtree and belongs to the caller. 1, also for an
 * element without parent; 0 for null. */
IMGFORGE_API int QEngXMLRemoveElement(QEngXML *element);

/* Puts new_element in old_element's place in its parent (new_element is first detached
 * from its own parent); old_element is detached and belongs to the caller. 1; 0 for a
 * null old element or new element, or a new element that contains old_element. An old
 * element without parent only detaches new_element. */
IMGFORGE_API int QEngXMLReplaceElement(QEngXML *old_element, QEngXML *new_element);

/* Deletes the first item whose pointer is item (for a processing instruction also when
 * item is its target or its text) with whatever it owns; later items move up, and the
 * cursor moves back by one when the item lay before it. 1 when an item was deleted, 0
 * otherwise. */
IMGFORGE_API int QEngXMLDeleteItem(QEngXML *element, const void *item);

/* Deletes the item at the cursor as QEngXMLDeleteItem does. 1 when an item was deleted, 0
 * when the cursor is on none. */
IMGFORGE_API int QEngXMLDeleteCurrentItem(QEngXML *element);

/* Frees element with its attributes and everything below it. It must not be an item of a
 * parent (QEngXMLRemoveElement first): one that is stays untouched and 0 is returned.
 * 1; 0 for null. Any depth is freed without recursion. */
IMGFORGE_API int QEngXMLDeleteBranch(QEngXML *element);

/* Frees the whole tree from the top of node's tree. 1; 0 for null. */
IMGFORGE_API int QEngXMLDeleteTree(QEngXML *node);

/* A deep copy of element with its attributes and items, without parent, owned by the
 * caller; null for null or when memory runs out (nothing of a partial copy is kept). */
IMGFORGE_API QEngXML *QEngXMLCopyBranch(const QEngXML *element);

/* A copy of the whole tree from the top of node's tree. */
IMGFORGE_API QEngXML *QEngXMLCopyTree(QEngXML *node);

/* ---- Reading and writing ---- */

/* Reads an XML document from in (its read method, until it returns 0 or less) and returns
 * the ".root" pseudo element of a new tree, owned by the caller (QEngXMLDeleteTree).
 * The text is single bytes, not converted. The XML declaration and the document type
 * declaration are checked and dropped; an internal subset supplies internal entities and
 * attribute defaults; no external subset or external entity is ever read. Character
 * data that holds only whitespace is dropped. Elements may nest 256 deep; entity texts may
 * produce at most 1 MiB plus ten times the input's size in all.
 * Returns null after the first error, which is printed through QEngError, mostly as
 * "Error, line N: " and a message; null for a null stream, printing nothing. */
IMGFORGE_API QEngXML *QEngXMLParse(QEngIO *in);

/* Writes node compactly to out: no whitespace is added; attribute values escape '"', '&'
 * and '<'; texts escape '&', '<' and the '>' of "]]>". A ".root" node writes its items.
 * Write results are not checked. 1; 0 for a null node or stream. */
IMGFORGE_API int QEngXMLWriteBranch(QEngXML *node, QEngIO *out);

/* QEngXMLWriteBranch on the top of node's tree. */
IMGFORGE_API int QEngXMLWriteTree(QEngXML *node, QEngIO *out);

/* Writes node indented by format (null: 4 spaces per level from level 0): elements,
 * comments and processing instructions on lines of their own, texts inline. 1; 0 for a
 * null node or stream or exhausted memory. */
IMGFORGE_API int QEngXMLFWriteBranch(QEngXML *node, QEngIO *out, const QEngXMLFormat *format);

/* QEngXMLFWriteBranch on the top of node's tree. */
IMGFORGE_API int QEngXMLFWriteTree(QEngXML *node, QEngIO *out, const QEngXMLFormat *format);

/* A new format {4, 0}, freed by the caller with qeng_internal_free; null when memory runs
 * out. */
IMGFORGE_API QEngXMLFormat *QEngXMLDefaultFormat(void);

#ifdef __cplusplus
}
#endif

#endif
