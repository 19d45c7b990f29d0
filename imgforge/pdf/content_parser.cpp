// Content-stream parser: the operand stack, the callback tables and the dispatch of each
// operator to a registered callback or the default handler.
//
// Exports PDFRegisterCallback, PDFRegisterLexerCallback, PDFRegisterOperatorCallback,
// PDFPopOperandStack, PDFPopRealOperand, PDFPopNameOperand, PDFParseContent,
// PDFInitGraphicsState, PDFClearContentParser, PDF_Ignore_Operator.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "pdf/content.h"
#include "pdf/errors.h"
#include "pdf/objects.h"
#include "pdf/pages.h"

namespace imgforge::pdf {

// Runs page content as a stack machine. parse_buffers takes tokens from the lexer, pushes operands
// on ctx->operands, and at each operator calls the registered callback or else the default listed
// by make_defaults, which pops what it needs, top first. A result of 1 carries on and anything
// else ends the parse. PDFParseContent prepares the buffers and context; a context supplied by the
// caller keeps its contents afterwards and is released with PDFClearContentParser.
int content_error(PDFDocument* doc, int code, const char* text, int line) {
    return report_text(doc, code, "pdf_content", text, line);
}

bool MemorySource::copy(intptr_t from, intptr_t count, char* out) const {
    // A range that does not lie wholly inside the data is refused, and nothing is written.
    if (from < 0 || count < 0 || from + count > size_) return false;
    if (count > 0) std::memcpy(out, data_ + from, std::size_t(count));
    return true;
}

int save_state(PDFDocument* doc, PDFContentParser* ctx) {
    auto* copy = static_cast<PDFGraphicsState*>(qeng_internal_malloc(sizeof(PDFGraphicsState)));
    if (copy == nullptr) return PDF_NO_MEMORY(doc, "pdf_content");
    *copy = ctx->state;
    // The link is set after the structure copy, which would otherwise overwrite it. The newest
    // state is at the head of the list. Pointers inside the state are copied as they are, so both
    // states share what they point to.
    copy->link = ctx->saved;
    ctx->saved = copy;
    return 1;
}

namespace {

constexpr int max_operands = PDF_OPERAND_SLOTS - 1;

// Needs count above zero. The slot is zeroed after the free so that it keeps no pointer to
// released text.
void drop_top(PDFContentParser* ctx) {
    PDFOperand& top = ctx->operands[--ctx->count];
    qeng_internal_free(top.text);
    top = PDFOperand{};
}

// Pushes the current token as an operand; overflow ends the parse.
int push(PDFDocument* doc, PDFContentParser* ctx, const char* overflow) {
    // Tested before anything is allocated, so an overflow leaves nothing to release.
    if (ctx->count >= max_operands) return PDF_CONTENT_ERROR(doc, 5, overflow);
    PDFOperand op{};
    const PDFToken& t = ctx->token;
    switch (t.type) {
        case PDF_TOK_NAME: {
            // "#" and two hexadecimal digits give one byte; a lone "#" stays as it is.
            auto* out = static_cast<char*>(qeng_internal_malloc(std::size_t(t.length) + 1));
            if (out == nullptr) return PDF_NO_MEMORY(doc, "pdf_content");
            int n = 0;
            auto hex = [](char c) {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            // Starts at 1 to drop the slash. "/A#20B" becomes "A B" with length 3; decoding never
            // lengthens a name, so the token's size is enough.
            for (int i = 1; i < t.length; ++i) {
                if (t.text[i] == '#' && i + 2 < t.length &&
                    hex(t.text[i + 1]) >= 0 && hex(t.text[i + 2]) >= 0) {
                    out[n++] = char(hex(t.text[i + 1]) << 4 | hex(t.text[i + 2]));
                    i += 2;
                } else {
                    out[n++] = t.text[i];
                }
            }
            out[n] = '\0';
            op.type = PDF_OBJ_NAME, op.text = out, op.length = n;
            break;
        }
        case PDF_TOK_STRING: {
            std::size_t n = 0;
            // The operand gets its own decoded copy, because the token's text is freed when the
            // next token is read.
            char* out = decode_string_bytes(t.text, std::size_t(t.length), &n);
            if (out == nullptr) return PDF_NO_MEMORY(doc, "pdf_content");
            op.type = PDF_OBJ_STRING, op.text = out, op.length = int32_t(n);
            break;
        }
        case PDF_TOK_INTEGER:
            op.type = PDF_OBJ_INTEGER;
            op.integer = int32_t(std::strtol(t.text, nullptr, 10));
            // Kept in both forms, so the number can be read from real as well.
            op.real = op.integer;
            break;
        case PDF_TOK_REAL:
            op.type = PDF_OBJ_REAL;
            op.real = std::strtod(t.text, nullptr);
            break;
        case PDF_TOK_BOOLEAN:
            op.type = PDF_OBJ_BOOLEAN;
            // 72 is the position of "true" in PDFContentOperators; the other keyword that arrives
            // here is "false".
            op.integer = t.op == 72 ? 1 : 0;
            break;
        default:
            return 0;
    }
    // Ownership of the text moves to the stack with this copy; drop_top frees it.
    ctx->operands[ctx->count++] = op;
    return 1;
}

// Pushes a whole array or dictionary as one name operand.
int push_placeholder(PDFDocument* doc, PDFContentParser* ctx, const char* text) {
    if (ctx->count >= max_operands) return PDF_CONTENT_ERROR(doc, 5, "Operand Stack overflow(Name)");
    char* copy = engine_strdup(text);
    if (copy == nullptr) return PDF_NO_MEMORY(doc, "pdf_content");
    PDFOperand op{};
    op.type = PDF_OBJ_NAME, op.text = copy, op.length = int32_t(std::strlen(text));
    ctx->operands[ctx->count++] = op;
    return 1;
}

// The lexer callback of slot, or of slot 1; null when neither is set.
const PDFCallbackSlot* lexer_slot(PDFDocument* doc, int slot) {
    // A callback for the exact token type wins; slot 1 is the fallback for types without their
    // own.
    if (doc->lexerCallbacks[slot].function != nullptr) return &doc->lexerCallbacks[slot];
    if (doc->lexerCallbacks[1].function != nullptr) return &doc->lexerCallbacks[1];
    return nullptr;
}

int call_lexer(PDFDocument* doc, PDFContentParser* ctx, const PDFCallbackSlot* s) {
    // The function was stored as a plain void pointer type and must be cast back to the type it
    // was registered with before the call.
    return reinterpret_cast<PDFLexerCallback>(s->function)(doc, ctx, s->userData);
}

int nesting(const PDFContentParser* ctx) { return ctx->arrayDepth + ctx->dictDepth; }

int handle_operand(PDFDocument* doc, PDFContentParser* ctx) {
    const char* overflow = "Operand Stack overflow(Name)";
    switch (ctx->token.type) {
        case PDF_TOK_STRING: overflow = "Operand Stack overflow(string)"; break;
        case PDF_TOK_INTEGER: overflow = "Operand Stack overflow(int)"; break;
        case PDF_TOK_REAL: overflow = "Operand Stack overflow(real)"; break;
        case PDF_TOK_BOOLEAN: overflow = "Operand Stack overflow(false)"; break;
        default: break;
    }
    // Pushed before the callback runs, so the callback finds the value on top of the stack.
    if (push(doc, ctx, overflow) != 1) return 0;
    int result = 1;
    if (const PDFCallbackSlot* s = lexer_slot(doc, ctx->token.type)) result = call_lexer(doc, ctx, s);
    // Elements inside an array or dictionary are not kept, as the closing bracket leaves one
    // placeholder for them all. The count is tested again because the callback may already have
    // popped the element.
    if (nesting(ctx) > 0 && ctx->count > 0) drop_top(ctx);
    return result;
}

int handle_bracket(PDFDocument* doc, PDFContentParser* ctx) {
    const int type = ctx->token.type;
    // A callback replaces the built-in handling entirely: neither the depth nor the placeholder is
    // touched here.
    if (const PDFCallbackSlot* s = lexer_slot(doc, type)) return call_lexer(doc, ctx, s);
    // A reference, so the steps below change the counter in the context itself.
    int32_t& depth = type == PDF_TOK_ARRAY_OPEN || type == PDF_TOK_ARRAY_CLOSE ? ctx->arrayDepth
                                                                              : ctx->dictDepth;
    if (type == PDF_TOK_ARRAY_OPEN || type == PDF_TOK_DICT_OPEN) {
        ++depth;
        return 1;
    }
    if (depth == 0) return 1;  // a close without its open is dropped
    --depth;
    if (!push_placeholder(doc, ctx, type == PDF_TOK_ARRAY_CLOSE ? "[arrayunimplemented]"
                                                                : "<<dictionaryunimplemented>>"))
        return 0;
    // An inner container is itself an element and is dropped again. In "[[1] 2]" only the outer
    // close leaves a placeholder.
    if (nesting(ctx) > 0) drop_top(ctx);
    return 1;
}

using Handler = int (*)(PDFDocument*, void*, PDFContentParser*);

struct Default {
    int kind;  // 0 nothing, 1 remove count, 2 remove all, 3 handler, 4 paint, 5 inline image
    // For kind 1 the number of operands to pop, for kind 4 the paint mode.
    int count;
    Handler handler;
    const char* message;
};

// Default handling by operator index.
std::vector<Default> make_defaults() {
    // The 78 entries match slots 0 to 77 of PDFRegisterOperatorCallback. Operators not listed
    // below stay at kind 0, which pops nothing.
    std::vector<Default> t(78, Default{0, 0, nullptr, nullptr});
    auto remove = [&](std::initializer_list<int> ops, int n) {
        for (int i : ops) t[std::size_t(i)] = {1, n, nullptr, nullptr};
    };
    // The numbers are positions in PDFContentOperators: 1 is the double quote, which takes three
    // operands, and 65 is "re", which takes four. They must be changed together with that table.
    remove({1}, 3);
    remove({5, 11, 30, 34, 35, 49, 50}, 2);
    remove({37, 51}, 6);
    remove({65}, 4);
    remove({2, 7, 20, 22, 23, 31, 32, 33, 36, 38, 39, 40, 41, 56, 58, 59, 67, 71, 74}, 1);
    // SC, SCN, sc and scn take as many operands as the colour space asks for, so the default
    // clears the stack.
    for (int i : {27, 28, 69, 70}) t[std::size_t(i)] = {2, 0, nullptr, nullptr};
    t[6] = {5, 0, nullptr, "Content stream contains unimplemented operation BI (inline image)"};
    t[13] = {5, 0, nullptr,
             "Content stream contains unimplemented operation EI (end inline image)"};
    t[19] = {5, 0, nullptr,
             "Content stream contains unimplemented operation ID (begin inline image data)"};
    const std::pair<int, Handler> handlers[] = {
        {64, PDF_Default_Operator_q},  {24, PDF_Default_Operator_Q}, {47, PDF_Default_Operator_cm},
        {10, PDF_Default_Operator_CS}, {48, PDF_Default_Operator_cs}, {25, PDF_Default_Operator_RG},
        {66, PDF_Default_Operator_rg}, {18, PDF_Default_Operator_G}, {55, PDF_Default_Operator_g},
        {21, PDF_Default_Operator_K},  {60, PDF_Default_Operator_k}, {12, PDF_Default_Operator_Do},
        {62, PDF_Default_Operator_m},  {61, PDF_Default_Operator_l}, {46, PDF_Default_Operator_c},
        {73, PDF_Default_Operator_v},  {75, PDF_Default_Operator_y}, {57, PDF_Default_Operator_h},
    };
    for (auto& [i, h] : handlers) t[std::size_t(i)] = {3, 0, h, nullptr};
    // The place in this list becomes paintMode: "n" is 0, "b*" is 1 and so on to "S" at 9.
    // Reordering it would change what the paint handler is told to do.
    const int paint_ops[] = {63, 45, 44, 4, 3, 53, 17, 52, 68, 26};
    for (int mode = 0; mode < 10; ++mode) t[std::size_t(paint_ops[mode])] = {4, mode, nullptr, nullptr};
    return t;
}

int handle_operator(PDFDocument* doc, PDFContentParser* ctx) {
    const int op = ctx->token.op;
    const PDFCallbackSlot* slot = &doc->operatorCallbacks[op];
    // Slot 0 catches operators without a callback of their own. Whichever callback runs, its
    // result is returned directly, so the defaults and the check for left-over operands are
    // skipped.
    if (slot->function == nullptr) slot = &doc->operatorCallbacks[0];
    if (slot->function != nullptr)
        return reinterpret_cast<PDFOperatorCallback>(slot->function)(doc, slot->userData, ctx);
    // Built at the first default operator and only read after that.
    static const std::vector<Default> defaults = make_defaults();
    const Default& d = defaults[std::size_t(op)];
    int result = 1;
    switch (d.kind) {
        case 1: {
            // A local copy, because PDF_Ignore_Operator takes a pointer to a non-const count.
            int n = d.count;
            result = PDF_Ignore_Operator(doc, &n, ctx);
            break;
        }
        case 2:
            while (ctx->count > 0) drop_top(ctx);
            break;
        case 3: result = d.handler(doc, ctx->userValue, ctx); break;
        case 4:
            ctx->paintMode = d.count;
            result = PDF_Default_Operator_Paint(doc, ctx->userValue, ctx);
            break;
        // Inline image data is not made of tokens, so the parse stops here instead of lexing it.
        case 5: return PDF_CONTENT_ERROR(doc, 5, d.message);
        default: break;
    }
    // Left-over operands are recorded as an error but neither popped nor allowed to change the
    // result, so they are still there for the next operator. An error already recorded is not
    // replaced.
    if (result == 1 && ctx->count > 0 && doc->error.code == 0)
        PDF_CONTENT_ERROR(doc, 5, "Too many operands\n");
    return result;
}

}  // namespace

int parse_buffers(PDFDocument* doc, PDFContentParser* ctx, const ByteSource* const* buffers,
                  int32_t count) {
    // Operands, depths and graphics state carry over from one buffer to the next, so an operator
    // may find its operands in the buffer before. A single token cannot span two buffers.
    for (int32_t b = 0; b < count; ++b) {
        intptr_t position = 0;
        for (;;) {
            if (lex_bytes(doc, *buffers[b], &position, &ctx->token) != 1) return 0;
            int result = 1;
            switch (ctx->token.type) {
                case PDF_TOK_END: break;
                case PDF_TOK_CHAR: continue;
                case PDF_TOK_NAME:
                case PDF_TOK_STRING:
                case PDF_TOK_INTEGER:
                case PDF_TOK_REAL: result = handle_operand(doc, ctx); break;
                case PDF_TOK_ARRAY_OPEN:
                case PDF_TOK_ARRAY_CLOSE:
                case PDF_TOK_DICT_OPEN:
                case PDF_TOK_DICT_CLOSE: result = handle_bracket(doc, ctx); break;
                case PDF_TOK_KEYWORD:
                    // The lexer delivers "false" (54) and "true" (72) as keywords. The type is
                    // changed before the call because handle_operand picks both the conversion and
                    // the callback slot by it.
                    if (ctx->token.op == 54 || ctx->token.op == 72) {
                        ctx->token.type = PDF_TOK_BOOLEAN;
                        result = handle_operand(doc, ctx);
                    } else {
                        result = handle_operator(doc, ctx);
                    }
                    break;
                default: break;
            }
            // A break inside the switch leaves only the switch, so the end of a buffer is tested
            // again here to leave the token loop.
            if (ctx->token.type == PDF_TOK_END) break;
            // The value from a callback is passed on unchanged, so it can stop the parse with a
            // code of its own.
            if (result != 1) return result;
        }
    }
    return 1;
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

void PDFRegisterCallback(PDFDocument* doc, int slot, PDFItemCallback fn, void* user) {
    // A slot out of range is ignored without an error. A null function is stored like any other
    // and so clears the slot.
    if (doc == nullptr || slot < 0 || slot > 8) return;
    doc->callbacks[slot] = {reinterpret_cast<void (*)(void)>(fn), user};
}

// Slots are token types, except that slot 1 also serves types without a callback. The function is
// stored under a generic pointer type and cast back in call_lexer.
void PDFRegisterLexerCallback(PDFDocument* doc, int slot, PDFLexerCallback fn, void* user) {
    if (doc == nullptr || slot < 0 || slot > 12) return;
    doc->lexerCallbacks[slot] = {reinterpret_cast<void (*)(void)>(fn), user};
}

// Slots are positions in PDFContentOperators; slot 0 receives operators that have no callback of
// their own.
void PDFRegisterOperatorCallback(PDFDocument* doc, int slot, PDFOperatorCallback fn,
                                 void* user) {
    if (doc == nullptr || slot < 0 || slot > 77) return;
    doc->operatorCallbacks[slot] = {reinterpret_cast<void (*)(void)>(fn), user};
}

// *result is written only on failure. A handler can set it to 1, pop several operands and test it
// once at the end.
int PDFPopOperandStack(PDFDocument* doc, PDFContentParser* ctx, int* result) {
    if (ctx == nullptr || ctx->count <= 0) {
        PDF_CONTENT_ERROR(doc, 5, "PDF too few operands");
        if (result != nullptr) *result = 0;
        return 0;
    }
    drop_top(ctx);
    return 1;
}

double PDFPopRealOperand(PDFDocument* doc, PDFContentParser* ctx, int* result) {
    if (ctx == nullptr || ctx->count <= 0) {
        PDF_CONTENT_ERROR(doc, 5, "PDF too few operands");
        if (result != nullptr) *result = 0;
        return 0.0;
    }
    const PDFOperand& top = ctx->operands[ctx->count - 1];
    double value = 0.0;
    bool ok = true;
    // The value is read before drop_top, which zeroes the slot that top refers to.
    if (top.type == PDF_OBJ_INTEGER) value = top.integer;
    else if (top.type == PDF_OBJ_REAL) value = top.real;
    else ok = false;
    drop_top(ctx);
    // An operand of the wrong type has still been removed by now, and the caller gets 0.0 with
    // *result cleared.
    if (!ok) {
        PDF_CONTENT_ERROR(doc, 5, "PDF invalid operand type expected number");
        if (result != nullptr) *result = 0;
    }
    return value;
}

// The returned text belongs to the caller, who must release it with qeng_internal_free. An operand
// of another type is removed and gives null.
char* PDFPopNameOperand(PDFDocument* doc, PDFContentParser* ctx, int* result) {
    if (ctx == nullptr || ctx->count <= 0) {
        PDF_CONTENT_ERROR(doc, 5, "PDF too few operands");
        if (result != nullptr) *result = 0;
        return nullptr;
    }
    PDFOperand& top = ctx->operands[ctx->count - 1];
    if (top.type != PDF_OBJ_NAME) {
        drop_top(ctx);
        PDF_CONTENT_ERROR(doc, 5, "PDF invalid operand type expected name");
        if (result != nullptr) *result = 0;
        return nullptr;
    }
    char* text = top.text;
    // Cleared so that drop_top does not free the text being handed over.
    top.text = nullptr;
    drop_top(ctx);
    return text;
}

// Overwrites the state without releasing anything. Both colour spaces point to the shared static
// gray record, which the state does not own.
void PDFInitGraphicsState(PDFGraphicsState* state) {
    *state = PDFGraphicsState{};
    state->a = state->d = 1.0;
    state->strokeSpace = PDFDeviceGray;
    state->fillSpace = PDFDeviceGray;
    state->reserved = 1;
}

// Frees what the context holds, not the context itself. Counts and pointers are reset along the
// way, so a second call finds nothing to free.
void PDFClearContentParser(PDFDocument*, PDFContentParser* ctx) {
    if (ctx == nullptr) return;
    while (ctx->count > 0) drop_top(ctx);
    while (ctx->saved != nullptr) {
        // The link is read before its record is freed.
        PDFGraphicsState* next = ctx->saved->link;
        qeng_internal_free(ctx->saved);
        ctx->saved = next;
    }
    qeng_internal_free(ctx->token.text);
    ctx->token = PDFToken{};
}

// Pops *count operands and stops at the first failure, so too few operands give one error. A null
// count means none and returns 1.
int PDF_Ignore_Operator(PDFDocument* doc, int* count, PDFContentParser* ctx) {
    int result = 1;
    const int n = count != nullptr ? *count : 0;
    for (int i = 0; i < n; ++i) {
        result = PDFPopOperandStack(doc, ctx, &result);
        if (result != 1) break;
    }
    return result;
}

int PDFParseContent(PDFContentParser* ctx, PDFDocument* doc, QEngSB** buffers, void* user,
                    int32_t count, PDFObject* xobjects, PDFObject* colorSpaces) {
    if (doc == nullptr) return 0;
    // The first buffer must exist; a null one later in the list is treated as empty.
    if (buffers == nullptr || count < 1 || buffers[0] == nullptr)
        return PDF_CONTENT_ERROR(doc, 5, "Invalid content stream");
    // The parser reads each buffer whole; a copy keeps the lexer free of buffer calls.
    std::vector<std::string> data(static_cast<std::size_t>(count));
    std::vector<MemorySource> sources;
    std::vector<const ByteSource*> list;
    // list keeps pointers to the elements of sources, so sources must not grow and move them. The
    // strings in data are likewise created up front, because each MemorySource points into one.
    sources.reserve(std::size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        if (buffers[i] != nullptr) {
            const intptr_t n = QEngSBBytesAvailable(buffers[i]);
            data[std::size_t(i)].resize(std::size_t(n > 0 ? n : 0));
            if (n > 0 && QEngSBPeek(buffers[i], 0, data[std::size_t(i)].data(), n) != n)
                return PDF_CONTENT_ERROR(doc, 6,
                    "Smart buffer reports no data at the location where PDFLex reported a token");
        }
        sources.emplace_back(data[std::size_t(i)].data(), intptr_t(data[std::size_t(i)].size()));
        list.push_back(&sources.back());
    }
    PDFContentParser own{};
    PDFContentParser* c = ctx;
    if (c == nullptr) {
        // Without a caller's context a local one is used, and only that one gets a fresh graphics
        // state. A supplied context must already be initialised and continues from its present
        // state.
        c = &own;
        PDFInitGraphicsState(&c->state);
    }
    c->userValue = user;
    c->xobjects = xobjects;
    c->colorSpaces = colorSpaces;
    const int result = parse_buffers(doc, c, list.data(), count);
    // The local context is about to go out of scope, so its operands, saved states and token text
    // are freed here, also after a failed parse.
    if (c == &own) PDFClearContentParser(doc, c);
    return result;
}

}  // extern "C"
