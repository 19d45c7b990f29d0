// Private declarations of the SIL library: the parser record, nodes, type rows, and the
// routines its three families (documents, value types, text) share.
#ifndef DEVLINK_SIL_NODES_H
#define DEVLINK_SIL_NODES_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sil.h"

namespace devlink::sil {

struct Type;
struct EnumTable;

enum NodeClass : int32_t {
    cls_template = 0,
    cls_service = 1,
    cls_invocation = 2,
    cls_attribute = 3,
    cls_value = 4,
    cls_header = 5,  // while it is read; then one of the three kinds
    cls_header_question = 6,
    cls_header_plain = 7,
    cls_header_bang = 8,
    cls_last = 9,
};

struct Node {
    int32_t cls = 0;
    std::string comment;    // "#..." lines, each ending with a line feed
    std::string name;       // empty: none
    std::string type_text;  // the type's name when the type is unknown
    int32_t index = 0;
    void* value = nullptr;  // native value of a value node of known type
    std::string raw;        // the text of a value node of unknown type
    const Type* type = nullptr;  // null: unknown
    bool has_status = false;
    int32_t status = 0;       // general enumerated code; -1: unlisted, see status_text
    std::string status_text;  // an unlisted status name
    bool has_status_message = false;
    std::string status_message;
    int32_t star = 0;
    Node* parent = nullptr;
    Node* first_child = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
    Node* cursor = nullptr;
    bool cursor_set = false;  // a node starts with its cursor not set
    // A template's header and block; the header's three values once read.
    Node* header = nullptr;
    Node* block = nullptr;
    Node* owner = nullptr;  // of a header or block: its template
    bool header_values = false;
    std::string version, encoding, interaction_id;

    bool header_kind() const { return cls >= cls_header && cls <= cls_header_bang; }
};

}  // namespace devlink::sil

struct SilParser {
    std::string name;
    std::vector<std::unique_ptr<devlink::sil::Node>> table;  // null: released
    int32_t capacity = 0;
    int32_t count = 0;
    int32_t result = 0;
    char history[5][256] = {};
};

namespace devlink::sil {

using ParseFn = void* (*)(SilParser*, const Type&, const char*);
using CopyFn = void* (*)(SilParser*, const Type&, const void*);
using EncodeFn = char* (*)(SilParser*, const Type&, const void*);
using CompareFn = int (*)(const Type&, const void*, const void*);
using DestroyFn = int (*)(SilParser*, const Type&, void*);

// A row of a type table; a row with no operations names a structural type.
struct Type {
    const char* name;
    ParseFn parse;
    CopyFn copy;
    EncodeFn encode;
    CompareFn compare;
    DestroyFn destroy;
    const EnumTable* enums;  // the enumerated names of an enumerated or structure type
};

// Texts handed out by the library: malloc'd, zero-ended, freed with sil_free_text.
char* new_text(std::string_view s);

// Records a message (see sil.h); returns its class, or 0 without a parser.
int sil_error(SilParser* p, const char* message, const char* data);

// ASCII case-folding comparison of names, the order of every sorted table.
int fold_compare(std::string_view a, std::string_view b);
bool fold_equal(std::string_view a, std::string_view b);

// The general table, and the table of a service by its name (null: no such service).
const Type* find_type(const std::vector<Type>& table, std::string_view name);
const std::vector<Type>& general_types();
const std::vector<Type>* service_types(std::string_view service);
// A name of the general enumerated table: its code, or -1 when unlisted.
int32_t general_enum_code(std::string_view name);
// The name of a code of the general enumerated table, or null.
const char* general_enum_name(int32_t code);

// Node table and tree operations of the documents family, used by the reader.
Node* node_of(SilParser* p, SilMarker m);
// Creates a node (type lookup against parent, which is not linked yet); null on failure.
Node* create_node(SilParser* p, const char* type_name, const char* name, int32_t cls, Node* parent);
// Makes a value node under an attribute from text; null when the type refuses it.
Node* create_value(SilParser* p, Node* attribute, const char* text);
// Links child as parent's last child; false (child not linked) on a type mismatch or a
// duplicate name.
bool add_child(SilParser* p, Node* parent, Node* child);
// Frees a node with all below it, unlinking it from its parent.
void delete_node(SilParser* p, Node* node);
// The written name of a node's type: its row's name, or the kept type text.
const std::string& type_name_of(const Node& n, std::string& scratch);

// The text format family.
SilMarker parse_template(SilParser* p, const char* text);
char* encode_template(SilParser* p, Node* tmpl);
// A value node's text as written by its type, before quoting; false when it has none.
bool value_text(SilParser* p, const Node& value, std::string* out);

}  // namespace devlink::sil

#endif
