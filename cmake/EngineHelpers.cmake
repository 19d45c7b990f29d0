# The engine core's header-only helpers that other libraries of the tree may use: checked
# size arithmetic, byte-order loads and stores, the span type, the bit reader/writer and
# the CCITT code words, row coders and code-word lookup.
# A consumer links imgf_engine_helpers and includes them as "core/checked.h" and so on;
# it sees these headers and nothing else of the engine's folder. Each is reached through a
# one-line forwarding header in the build tree, so the engine keeps the only copy.
set(imgf_engine_helper_headers checked.h byteorder.h span.h bitio.h ccitt_codes.h ccitt_rows.h ccitt_decode.h)
set(imgf_engine_helpers_dir ${PROJECT_BINARY_DIR}/engine_helpers)
foreach(h IN LISTS imgf_engine_helper_headers)
  set(source ${PROJECT_SOURCE_DIR}/imgforge/core/${h})
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "engine helper ${source} is missing")
  endif()
  file(CONFIGURE OUTPUT ${imgf_engine_helpers_dir}/core/${h}
    CONTENT "#pragma once\n#include \"${source}\"\n" @ONLY)
endforeach()
add_library(imgf_engine_helpers INTERFACE)
target_include_directories(imgf_engine_helpers INTERFACE ${imgf_engine_helpers_dir})
