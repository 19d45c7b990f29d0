// Operation descriptors inside the engine: the engine's own entry points found by name,
// and the token source over a byte stream that the descriptor and registry readers share.
#pragma once

#include <cstddef>
#include <string>

#include "core/text/textdata.h"
#include "qeng_desc.h"

namespace imgforge {

// Every operation built into the engine, null-ended; the list lives as long as the
// process. Defined above the operation families (builtin_operations.cpp), so the core
// names none of them. May throw std::bad_alloc on its first call.
const QEngFuncDesc* const* builtin_operations();

// The engine module's symbol: its three library entry points, or the init function of a
// built-in descriptor whose init symbol is that name. Null when there is none.
QEngFunc engine_symbol(const char* symbol);

// Frees a null-ended list of engine texts and the list.
void free_list(const char* const* list);

// Frees the texts and lists a descriptor copy owns and leaves them null.
void clear_owned(QEngFuncDesc* d);

// Frees the argument list a descriptor copy owns and leaves it null.
void clear_arg_specs(QEngFuncDesc* d);

// Gives a descriptor record the copy and free methods of engine copies.
void set_methods(QEngFuncDesc* d);

// Makes dst (its texts and lists empty) a deep copy of src with the copy methods. False
// when memory runs out (dst's texts and lists stay empty).
bool copy_descriptor(const QEngFuncDesc& src, QEngFuncDesc& dst);

// The newest descriptor named name when it is one of the engine's own, which are constant
// and live as long as the process, so that it can be read in place, and has its init
// function; else null (a copy is then made as QEngFindAndReadFuncDesc makes it).
const QEngFuncDesc* find_lasting_descriptor(const char* name);

// Removes the descriptors registered while library registered, which point into its
// module: called when its register entry failed or it is unloaded. The number removed.
int forget_library_descriptors(const QEngLibrary* library);

// Bytes of an engine stream for the text token reader, read ahead in blocks (the readers
// close the stream when done, so nothing is lost by reading ahead).
class StreamTokens final : public textdata::ByteSource {
public:
    explicit StreamTokens(QEngIO* io) : io_(io) {}
    int get() override;

private:
    QEngIO* io_;
    unsigned char block_[4096];
    int have_ = 0;
    int pos_ = 0;
    bool ended_ = false;
};

// The next token into text, as QEngReadUserCM reads it; a token longer than max_bytes is
// QENG_UCM_ERROR. Trailing blanks of bare values are dropped.
int read_limited_token(StreamTokens& in, std::string& text, std::size_t max_bytes);

// Registry and descriptor files keep keys in 512 and values in 2048 bytes with their NUL.
constexpr std::size_t max_key_bytes = 511;
constexpr std::size_t max_value_bytes = 2047;

}  // namespace imgforge
