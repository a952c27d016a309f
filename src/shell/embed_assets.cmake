# Writes a C++ source holding every page asset and the bridge script, for src/shell/app_config.h.
# Script mode: cmake -DROOT=<page folder> -DBRIDGE=<bridge.js> [-DREADABLE_TYPES=<json>] -DOUTPUT=<source>
#   -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

function(bytes_of path out_var size_var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} "${size}" PARENT_SCOPE)
endfunction()

function(mime_of path out_var)
  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(mime "application/octet-stream")
  if(ext STREQUAL ".html" OR ext STREQUAL ".htm")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(mime "application/json")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(mime "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(mime "image/gif")
  elseif(ext STREQUAL ".webp")
    set(mime "image/webp")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".ico")
    set(mime "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(mime "font/woff2")
  elseif(ext STREQUAL ".woff")
    set(mime "font/woff")
  elseif(ext STREQUAL ".txt")
    set(mime "text/plain; charset=utf-8")
  endif()
  set(${out_var} "${mime}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(index 0)
foreach(f IN LISTS files)
  bytes_of("${ROOT}/${f}" bytes size)
  mime_of("${f}" mime)
  string(APPEND arrays "const unsigned char kAsset${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND table "    {\"${f}\", \"${mime}\", {reinterpret_cast<const char*>(kAsset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
# The service's table of readable types, given to the page as the module readable-types.js whose
# default export is the table.
if(READABLE_TYPES)
  file(READ "${READABLE_TYPES}" readable_json)
  set(readable_module "${OUTPUT}.readable-types.js")
  file(WRITE "${readable_module}" "export default ${readable_json};\n")
  bytes_of("${readable_module}" bytes size)
  string(APPEND arrays "const unsigned char kAsset${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND table "    {\"readable-types.js\", \"text/javascript; charset=utf-8\", {reinterpret_cast<const char*>(kAsset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endif()
bytes_of("${BRIDGE}" bridge_bytes bridge_size)

file(WRITE "${OUTPUT}.part"
"// Generated at build time from the page folder and the bridge script; edit those instead.
#include <span>
#include <string_view>

#include \"shell/app_config.h\"

namespace mf::shell {
namespace {

${arrays}
const unsigned char kBridge[] = {
    ${bridge_bytes}0x00};

const Asset kAssets[] = {
${table}    {\"\", \"\", {}},
};

}  // namespace

std::span<const Asset> page_assets() { return {kAssets, ${index}}; }

std::string_view bridge_script() { return {reinterpret_cast<const char*>(kBridge), ${bridge_size}}; }

}  // namespace mf::shell
")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
