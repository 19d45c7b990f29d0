# Writes a file's bytes as a C++ array: cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DSYMBOL=<name>
# -DNAMESPACE=<ns> [-DTERMINATE=ON] -P EmbedBytes.cmake. The array and its length are defined
# in the namespace. TERMINATE adds a zero byte after the file's bytes, not counted in the
# length, so that a text file can be handed out as a C string.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
if(TERMINATE)
  string(APPEND bytes "0x00,")
endif()
file(WRITE "${OUTPUT}" "// Made from ${INPUT} at build time; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\nextern const unsigned char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}_size;\nalignas(8) const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\nconst std::size_t ${SYMBOL}_size = ${size};\n}  // namespace ${NAMESPACE}\n")
