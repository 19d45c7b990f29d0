// The compression-data stack inside the engine: its text form without a header around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qeng_compdata.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge::compdata {

// Pushes the entries of a "compressors" text below those already on data (the first entry
// of the text ends up nearest the top). 1; 0 for an over-long name, -1 for no memory (the
// entries pushed so far stay).
int parse_into(std::string_view text, QEngCompressionData& data);

// QEngLoadCompressionData with memory running out told apart: 1 with *result the header's
// stack, 0 for null arguments or an over-long name, -1 when memory runs out (*result null
// but on 1).
int load(QEngHeaderStruct* header, QEngCompressionData** result);

// The "compressors" text of the stack, top entry first; nothing when it would reach
// 2^31 - 3 characters.
std::optional<std::string> format(const QEngCompressionData& data);

// An operation's report of a failed QEngPushCompressionData or QEngSaveCompressionData on
// its own stack and output header: with both non-null, memory running out is all that
// fails them, so it is the out-of-memory result (0) under QE-06 with the coders' texts.
int push_failed(QEngState* st);
int save_failed(QEngState* st);

}  // namespace imgforge::compdata
