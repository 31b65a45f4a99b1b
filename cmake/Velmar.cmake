# Shared compile settings and the helpers that declare a module and its tests.

add_library(velmar_options INTERFACE)
# g++ 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
target_compile_options(velmar_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete)
if(VELMAR_WERROR)
  target_compile_options(velmar_options INTERFACE -Werror)
endif()
target_include_directories(velmar_options INTERFACE ${PROJECT_SOURCE_DIR})
# Asio and Beast are compiled once (base/asio/asio_impl.cpp), not in every translation unit.
target_compile_definitions(velmar_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_JSON_NO_LIB
  BOOST_URL_NO_LIB)
# Line tables only (-g1) in RelWithDebInfo: nine-tenths of every library object
# was debug information (the types and variables of each Asio, Beast and
# coroutine template it instantiates), which cost about a quarter of a unit's
# compile time and most of a program's link time. Backtraces, profiles and
# sanitizer reports need only the lines. A unit whose object is mostly code or
# data keeps full debug info (velmar_full_debug); a Debug build keeps -g.
target_compile_options(velmar_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
if(VELMAR_SANITIZE)
  target_compile_options(velmar_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmar_options INTERFACE -fsanitize=address,undefined)
  # Line tables are all a sanitizer report needs; full debug info made this
  # build twice the size of the main one.
  target_compile_options(velmar_options INTERFACE -g1)
endif()

# Fuzzing: every unit gets libFuzzer's coverage and the sanitizers (the same
# flags everywhere, so precompiled headers stay valid); velmar_fuzz adds the
# programs. Configure a build of its own with clang 14 (Debian clang-14 and
# libclang-rt-14-dev):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
#     -DVELMAR_FUZZ=ON -DVELMAR_BUILD_TESTS=OFF -DVELMAR_BUILD_BENCH=OFF
if(VELMAR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMAR_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14")
  endif()
  # -fsanitize=function (part of undefined) makes clang 14 fail on coroutine
  # code with coverage ("Cannot represent a difference across sections").
  target_compile_options(velmar_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-unknown-warning-option)
  target_link_options(velmar_options INTERFACE -fsanitize=address,undefined)
endif()

# velmar_fuzz(PREFIX <name> DIR <dir> DEPS ...): one libFuzzer program
# <name>_<file> per *_fuzz.cpp in DIR, built only with VELMAR_FUZZ.
function(velmar_fuzz)
  if(NOT VELMAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "PREFIX;DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${F_DIR}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${F_PREFIX}_${stem} ${src})
    target_link_libraries(${F_PREFIX}_${stem} PRIVATE velmar_options ${F_DEPS})
    target_link_options(${F_PREFIX}_${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# velmar_full_debug(<source>...): full debug info for units outside a
# precompiled header (which would refuse them) whose objects are mostly code.
function(velmar_full_debug)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g>)
endfunction()

# A page's files compiled into one generated source of TARGET (cmake/EmbedAssets.cmake):
#   velmar_embed_assets(TARGET t SOURCE name NAMESPACE ns COMMENT text ASSETS Symbol=path ...)
# gives each file the arrays kSymbol and kSymbolSize in namespace ns.
function(velmar_embed_assets)
  cmake_parse_arguments(E "" "TARGET;SOURCE;NAMESPACE;COMMENT" "ASSETS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${E_SOURCE}.cpp)
  set(files)
  foreach(asset IN LISTS E_ASSETS)
    string(REGEX REPLACE "^[^=]*=" "" file "${asset}")
    list(APPEND files ${file})
  endforeach()
  string(REPLACE ";" "\\;" assets "${E_ASSETS}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${E_NAMESPACE} "-DASSETS=${assets}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake
    COMMENT "${E_COMMENT}")
  target_sources(${E_TARGET} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  velmar_full_debug(${out})
endfunction()

# A .proto file of TARGET's folder compiled by protoc for the lite runtime:
#   velmar_protobuf_lite(TARGET t PROTO path/name.proto)
# The generated name.pb.h is included as "<folder from the root>/name.pb.h";
# its source stays out of the unity batch and the precompiled header.
function(velmar_protobuf_lite)
  cmake_parse_arguments(P "" "TARGET;PROTO" "" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${P_PROTO})
  get_filename_component(rel_dir ${rel} DIRECTORY)
  get_filename_component(stem ${rel} NAME_WE)
  set(out_dir ${PROJECT_BINARY_DIR}/generated_proto)
  set(cc ${out_dir}/${rel_dir}/${stem}.pb.cc)
  set(h ${out_dir}/${rel_dir}/${stem}.pb.h)
  add_custom_command(OUTPUT ${cc} ${h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND protobuf::protoc --proto_path=${PROJECT_SOURCE_DIR} --cpp_out=lite:${out_dir} ${P_PROTO}
    DEPENDS ${P_PROTO} protobuf::protoc
    COMMENT "Generating ${rel_dir}/${stem}.pb.cc")
  target_sources(${P_TARGET} PRIVATE ${cc})
  target_include_directories(${P_TARGET} PRIVATE ${out_dir})
  target_include_directories(${P_TARGET} SYSTEM PRIVATE ${Protobuf_INCLUDE_DIRS})
  target_link_libraries(${P_TARGET} PRIVATE protobuf::libprotobuf-lite)
  set_source_files_properties(${cc} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# Unity batches: most units cost more in the shared precompiled header (loaded
# per unit) and in the Asio and coroutine templates every unit instantiates again
# than in their own code, so a module's and a test program's units are compiled
# a few at a time. Names local to a file (anonymous namespace, static) must
# therefore not clash with those of the other files of its folder. A unit that
# is heavy on its own stays alone: SKIP_UNITY_BUILD_INCLUSION on the source.
# -DVELMAR_UNITY=OFF builds every file alone (to find a file that leans on a
# neighbour's includes). Up to 24 files, a module is one unit: its files
# instantiate the same templates, so one unit of a 20-file module costs about
# what its largest batch of eight did (the ACP endpoint: 33 CPU seconds against
# 62 in three batches), and the largest unit stays under 1.7 GB.
option(VELMAR_UNITY "Compile modules and tests in unity batches" ON)
set(VELMAR_UNITY_BATCH 24 CACHE STRING "Files per unity batch")

function(velmar_unity target)
  if(VELMAR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${VELMAR_UNITY_BATCH})
    # The batch includes its .cpp files, so g++ takes them for headers and warns
    # about every file-local type in a coroutine frame or a class member.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# velmar_module(NAME <target> DIR <dir> [DEPS ...] [PCH])
# Sources are every .cpp directly in DIR; a module without sources yet is an
# interface target so that dependents still configure.
function(velmar_module)
  cmake_parse_arguments(M "PCH" "NAME;DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_link_libraries(${M_NAME} PUBLIC velmar_options ${M_DEPS})
    velmar_unity(${M_NAME})
    if(M_PCH)
      target_link_libraries(${M_NAME} PUBLIC velmar_base_asio)
      target_precompile_headers(${M_NAME} REUSE_FROM velmar_base_asio)
    endif()
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE velmar_options ${M_DEPS})
  endif()
endfunction()

# Test programs and their fixtures: line tables only (-g1), as everything in
# RelWithDebInfo, and even without the shared options (a failing test is read
# from its messages and a backtrace).
# They are not optimised either (-O0 after the configuration's -O2): a test unit
# compiles in about a third less time, and the code under test is the libraries',
# which keep their optimisation. Everything compiled with the test precompiled
# header must use these options, or the header is refused (-Winvalid-pch).
set(VELMAR_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:-O0>)

# velmar_tests(NAME <exe> DIR <dir> DEPS ...)
# One test program per module: every *_test.cpp in DIR.
function(velmar_tests)
  if(NOT VELMAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "PCH" "NAME;DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${T_NAME} ${srcs})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} velmar_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${VELMAR_TEST_OPTIONS})
  velmar_unity(${T_NAME})
  if(T_PCH)
    # velmar_test_http: the client tests' loopback server (test/support/http).
    target_link_libraries(${T_NAME} PRIVATE velmar_base_asio velmar_test_http)
    # The shared header plus GoogleTest and GoogleMock (test/support).
    target_precompile_headers(${T_NAME} REUSE_FROM velmar_test_pch)
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true;VELMAR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMAR_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
