# cmake -DOUT=<file.cpp> -DNAMESPACE=<ns> -DASSETS="Name=path;Name=path" -P EmbedAssets.cmake
# Writes each file as `extern const char k<Name>[]` (NUL-terminated) and
# `extern const std::size_t k<Name>Size`, so that a program carries its page
# assets and reads nothing from disk.
set(body "// Generated from the asset files by cmake/EmbedAssets.cmake; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
foreach(item IN LISTS ASSETS)
  string(REPLACE "=" ";" parts "${item}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "\nextern const char k${name}[] = {\n${bytes}'\\0'};\nextern const std::size_t k${name}Size = ${size};\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
