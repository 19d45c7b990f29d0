// The platform's message texts for its error codes. This platform has no message table,
// so every code has the empty text (the case of a code the system knows no text for).
#pragma once

#include <cstdint>
#include <string>

namespace imgforge::jbt {

inline std::string system_message_text(std::uint32_t /*code*/) { return {}; }

}  // namespace imgforge::jbt
