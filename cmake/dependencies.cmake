# Third-party libraries: Debian packages through pkg-config, ONNX Runtime from .deps/.

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBTIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
# Animated WebP: the demuxer and animation decoder, and (for tests) the animation encoder.
pkg_check_modules(LIBWEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
pkg_check_modules(LIBWEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)
find_library(GIF_LIBRARY gif REQUIRED)

set(ORT_ROOT "${CMAKE_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime (headers and library)")
if(NOT EXISTS "${ORT_ROOT}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found under ${ORT_ROOT}: run scripts/setup.sh")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_ROOT}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_ROOT}/include")
# Build-tree binaries find the library through their run path.
set(CMAKE_BUILD_RPATH "${ORT_ROOT}/lib")

# BLAKE3: the official C sources installed by Debian's librust-blake3-dev, built here with their
# x86-64 SIMD variants (each compiled with its own instruction-set flags; chosen at run time).
file(GLOB BLAKE3_SOURCE_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT BLAKE3_SOURCE_DIRS)
list(POP_BACK BLAKE3_SOURCE_DIRS BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry: run scripts/setup.sh")
endif()
set(BLAKE3_SOURCES "${BLAKE3_C_DIR}/blake3.c" "${BLAKE3_C_DIR}/blake3_dispatch.c" "${BLAKE3_C_DIR}/blake3_portable.c")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND BLAKE3_SOURCES "${BLAKE3_C_DIR}/blake3_sse2.c" "${BLAKE3_C_DIR}/blake3_sse41.c"
       "${BLAKE3_C_DIR}/blake3_avx2.c" "${BLAKE3_C_DIR}/blake3_avx512.c")
  set_source_files_properties("${BLAKE3_C_DIR}/blake3_sse2.c" PROPERTIES COMPILE_OPTIONS "-msse2")
  set_source_files_properties("${BLAKE3_C_DIR}/blake3_sse41.c" PROPERTIES COMPILE_OPTIONS "-msse4.1")
  set_source_files_properties("${BLAKE3_C_DIR}/blake3_avx2.c" PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties("${BLAKE3_C_DIR}/blake3_avx512.c" PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND BLAKE3_SOURCES "${BLAKE3_C_DIR}/blake3_neon.c")
  set(BLAKE3_DEFINES BLAKE3_USE_NEON=1)
else()
  set(BLAKE3_DEFINES BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3 STATIC ${BLAKE3_SOURCES})
target_include_directories(blake3 SYSTEM PUBLIC "${BLAKE3_C_DIR}")
target_compile_definitions(blake3 PRIVATE ${BLAKE3_DEFINES})
target_compile_options(blake3 PRIVATE -w)
set_target_properties(blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)

# Logging of the desktop program.
find_package(spdlog REQUIRED)

# The window shell of the desktop program (only src/shell/ includes these headers).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
