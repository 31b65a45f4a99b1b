# Every outside library is found once here; modules link the imported targets.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# Small libraries Debian ships as archives are linked in: each shared library
# the program needs costs its start about a third of a millisecond to map and
# search, whatever it holds (VELMAR_STATIC_SMALL_LIBS=OFF links them shared).
option(VELMAR_STATIC_SMALL_LIBS "Link the small outside libraries from their archives" ON)
find_package(Boost 1.81 REQUIRED COMPONENTS json url context)
# The archive in place of the shared library of an imported target, whose
# compile settings stay as they are (so every unit compiles as before; on
# this platform the shared variant's macros change no code).
function(velmar_link_archive target archive)
  find_library(VELMAR_ARCHIVE_${archive} NAMES lib${archive}.a REQUIRED)
  get_target_property(_configs ${target} IMPORTED_CONFIGURATIONS)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${VELMAR_ARCHIVE_${archive}}")
  if(_configs)
    foreach(_config IN LISTS _configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${_config} "${VELMAR_ARCHIVE_${archive}}")
    endforeach()
  endif()
endfunction()
if(VELMAR_STATIC_SMALL_LIBS)
  velmar_link_archive(Boost::json boost_json)
  velmar_link_archive(Boost::url boost_url)
  velmar_link_archive(Boost::container boost_container)
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
# The HTTP client opens libcurl for its first request (base/http/client.cpp),
# so modules take only its headers.
add_library(velmar_curl_headers INTERFACE)
target_include_directories(velmar_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(velmar_curl_headers INTERFACE ${CMAKE_DL_LIBS})
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(CLI11 CONFIG REQUIRED)
# The Feishu long connection's frames (gateway/src/adapters/feishu/ws_frame.proto):
# protoc and the lite runtime.
find_package(Protobuf REQUIRED)
if(VELMAR_STATIC_SMALL_LIBS)
  velmar_link_archive(protobuf::libprotobuf-lite protobuf-lite)
endif()

if(VELMAR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMAR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(CMARK_GFM REQUIRED IMPORTED_TARGET libcmark-gfm)
if(VELMAR_STATIC_SMALL_LIBS)
  find_library(VELMAR_CMARK_GFM_EXTENSIONS_ARCHIVE NAMES libcmark-gfm-extensions.a REQUIRED)
  find_library(VELMAR_CMARK_GFM_ARCHIVE NAMES libcmark-gfm.a REQUIRED)
  # An archive is searched once, where it stands: the extensions' archive
  # comes before the core's, whose functions it calls.
  set(CMARK_GFM_EXTENSIONS_LIB ${VELMAR_CMARK_GFM_EXTENSIONS_ARCHIVE} ${VELMAR_CMARK_GFM_ARCHIVE})
else()
  find_library(CMARK_GFM_EXTENSIONS_LIB cmark-gfm-extensions REQUIRED)
endif()
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# Layers are unpacked with libarchive opened on the first one
# (core/src/pre_seed/extract.cpp): the module takes only its headers.
add_library(velmar_archive_headers INTERFACE)
target_include_directories(velmar_archive_headers SYSTEM INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
target_link_libraries(velmar_archive_headers INTERFACE ${CMAKE_DL_LIBS})
# Argon2id for the console password (gateway/src/adapters/runtime_console).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
# The pkg-config targets above name the shared libraries: their archives
# instead, where Debian ships one.
if(VELMAR_STATIC_SMALL_LIBS)
  foreach(_lib PCRE2:pcre2-8 CMARK_GFM:cmark-gfm ARGON2:argon2)
    string(REPLACE ":" ";" _pair "${_lib}")
    list(GET _pair 0 _var)
    list(GET _pair 1 _name)
    find_library(VELMAR_${_var}_ARCHIVE NAMES lib${_name}.a REQUIRED)
    set_target_properties(PkgConfig::${_var} PROPERTIES INTERFACE_LINK_LIBRARIES "${VELMAR_${_var}_ARCHIVE}")
  endforeach()
endif()
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
# vips.pc asks for -pthread, which defines _REENTRANT and would invalidate the
# shared precompiled header; threads are linked anyway.
get_target_property(_vips_opts PkgConfig::VIPS INTERFACE_COMPILE_OPTIONS)
if(_vips_opts)
  list(REMOVE_ITEM _vips_opts "-pthread")
  set_target_properties(PkgConfig::VIPS PROPERTIES INTERFACE_COMPILE_OPTIONS "${_vips_opts}")
endif()
# The broker opens libvips on the first image (core/src/media/image.cpp), so
# its modules take only the headers; tests and benchmarks that make images
# themselves link PkgConfig::VIPS.
add_library(velmar_vips_headers INTERFACE)
target_include_directories(velmar_vips_headers SYSTEM INTERFACE
  $<TARGET_PROPERTY:PkgConfig::VIPS,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(velmar_vips_headers INTERFACE
  $<TARGET_PROPERTY:PkgConfig::VIPS,INTERFACE_COMPILE_OPTIONS>)
target_link_libraries(velmar_vips_headers INTERFACE ${CMAKE_DL_LIBS})
find_package(date CONFIG REQUIRED)
# The screen host's Linux stand-in layer (mac/display-relay/linux): the X
# server through xcb, libx264 and libswscale. They are linked only to the
# layer, its tests and the benchmarks, never to the portable core.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-xtest xcb-xfixes xcb-keysyms)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
if(VELMAR_BUILD_TESTS OR VELMAR_BUILD_BENCH)
  # The tests' RFB peer and H.264 decoder.
  pkg_check_modules(VNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
  pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
endif()

# The Node-API C headers of the installed Node.js, for gesture-addon: the
# Node.js 20 packages ship them beside the program, in <prefix>/include/node.
# Debian's libnode-dev is Node 18's and is not used.
find_program(VELMAR_NODE node)
if(VELMAR_NODE)
  execute_process(COMMAND ${VELMAR_NODE} -p process.execPath OUTPUT_VARIABLE _node_exec
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _node_status)
endif()
if(NOT VELMAR_NODE OR NOT _node_status EQUAL 0)
  message(FATAL_ERROR "node (Node.js 20 or newer) is needed for the Node-API headers of mac/gesture-addon")
endif()
get_filename_component(_node_prefix "${_node_exec}" DIRECTORY)
get_filename_component(_node_prefix "${_node_prefix}" DIRECTORY)
set(VELMAR_NODE_API_HEADER "${_node_prefix}/include/node/node_api.h")
if(NOT EXISTS "${VELMAR_NODE_API_HEADER}")
  message(FATAL_ERROR "missing ${VELMAR_NODE_API_HEADER}: the Node.js installation of ${_node_exec} has no Node-API headers")
endif()
add_library(velmar_node_api_headers INTERFACE)
target_include_directories(velmar_node_api_headers SYSTEM INTERFACE "${_node_prefix}/include/node")
