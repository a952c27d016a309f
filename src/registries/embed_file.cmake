# Writes a C++ source whose function <NAMESPACE>::<SYMBOL>() returns the bytes of INPUT; the
# namespace is mf::embedded unless NAMESPACE is given.
# Script mode: cmake -DINPUT=<file> -DOUTPUT=<source> -DSYMBOL=<name> [-DNAMESPACE=<ns>] -P embed_file.cmake
if(NOT NAMESPACE)
  set(NAMESPACE "mf::embedded")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable in a compiler message.
string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.part"
"// Generated at build time from ${name}; edit the source file instead.
#include <string_view>

namespace ${NAMESPACE} {
namespace {

const unsigned char kBytes[] = {
    ${bytes}0x00};

}  // namespace

std::string_view ${SYMBOL}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
