# Build helpers: every folder's sources are picked up by glob, so adding a
# file never means editing a CMakeLists.

set(KV_EMPTY_SOURCE ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)

function(kv_common target)
  target_include_directories(${target} PUBLIC
    ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${LZO2_INCLUDE_DIR})
  target_include_directories(${target} SYSTEM PUBLIC ${LIBXML2_INCLUDE_DIRS})
  target_compile_definitions(${target} PUBLIC
    KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KV_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KV_VERSION="${PROJECT_VERSION}")
endfunction()

# kv_layer(name DIRS dir... [FILES file...] [EXCLUDE path...] [DEPS lib...]):
# a static library of every .cpp under the folders (a folder that does not
# exist adds nothing) and the single files named, less the excluded files and
# folders, linked to the layers below it (DEPS) and to nothing else. The
# bottom layer (no DEPS) carries the third-party libraries. Every layer gets
# a link check, kv_layer_check_<name>.
function(kv_layer name)
  cmake_parse_arguments(L "" "" "DIRS;FILES;EXCLUDE;DEPS" ${ARGN})
  set(srcs)
  foreach(dir ${L_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  foreach(f ${L_FILES})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  foreach(x ${L_EXCLUDE})
    if(x MATCHES "\\.cpp$")
      list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${x})
    else()
      list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${x}/")
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs} ${KV_EMPTY_SOURCE})
  kv_common(${name})
  if(L_DEPS)
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    target_link_libraries(${name} PUBLIC
      LibXml2::LibXml2 ZLIB::ZLIB LibLZMA::LibLZMA OpenSSL::Crypto ${LZO2_LIBRARY}
      Threads::Threads ${CMAKE_DL_LIBS})
  endif()
  kv_layer_check(${name})
endfunction()

# kv_layer_check(name): links every object of the layer, whether a program
# uses it or not, against the layer's own dependencies only. A call from the
# layer into a layer above it (or beside it) is then an undefined reference
# and the build fails, even where a full program would find the symbol
# because another layer pulled it in.
function(kv_layer_check name)
  add_executable(kv_layer_check_${name} ${CMAKE_SOURCE_DIR}/cmake/layer_check_main.cpp)
  target_link_libraries(kv_layer_check_${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  set_target_properties(kv_layer_check_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_check)
endfunction()

# kv_testtools(dir): the shared test support, <dir>/support/*.cpp, without
# GoogleTest, so the tools link it as well as the tests. A support file that
# needs GoogleTest ends in _gtest.cpp and goes into kv_testsupport instead.
function(kv_testtools dir)
  if(TARGET kv_testtools)
    return()
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/support/*.cpp)
  list(FILTER support EXCLUDE REGEX "_gtest\\.cpp$")
  add_library(kv_testtools STATIC ${support} ${KV_EMPTY_SOURCE})
  target_link_libraries(kv_testtools PUBLIC kv_all)
  kv_common(kv_testtools)
endfunction()

# kv_tools(dir): every sub-folder of tools/ is one program named after it;
# its sources are all the .cpp files in it, and it links the test support
# library (the agent stand-in and the database maker live there).
function(kv_tools dir)
  kv_testtools(tests)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${child}/*.cpp)
      if(srcs)
        get_filename_component(tname ${child} NAME)
        add_executable(${tname} ${srcs})
        target_link_libraries(${tname} PRIVATE kv_testtools kv_all)
        set_target_properties(${tname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
      endif()
    endif()
  endforeach()
endfunction()

# kv_tests(dir): tests/support is a library for every test (kv_testtools
# plus the support files that need GoogleTest); every *_test.cpp is its own
# test program (so one broken file never blocks the others), named
# test_<path with _>.
function(kv_tests dir)
  kv_testtools(${dir})
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/support/*_gtest.cpp)
  add_library(kv_testsupport STATIC ${support} ${KV_EMPTY_SOURCE})
  target_link_libraries(kv_testsupport PUBLIC kv_testtools GTest::gtest)
  kv_common(kv_testsupport)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(t ${tests})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/${dir} ${t})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(REPLACE "/" "_" tname "test_${rel}")
    add_executable(${tname} ${t})
    target_link_libraries(${tname} PRIVATE kv_testsupport GTest::gtest_main)
    set_target_properties(${tname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_dependencies(${tname} kv_errmsg)
    # Crash rounds (kill -9 or power loss, then recovery, round after
    # round) and the end-to-end runs of the built tools are the long
    # programs: they get a longer limit and start first, so a run on few
    # cores does not end waiting for them.
    set(limit 300)
    set(cost 1)
    if(tname MATCHES "crash|powerloss|_e2e_")
      set(limit 1200)
      set(cost 1000)
    endif()
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${limit} COST ${cost} ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
  endforeach()
endfunction()

function(kv_benches dir)
  kv_testtools(tests)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(s ${srcs})
    get_filename_component(n ${s} NAME_WE)
    add_executable(bench_${n} ${s})
    # The database maker of the test support makes the benchmarks' databases.
    target_link_libraries(bench_${n} PRIVATE kv_testtools kv_all)
    set_target_properties(bench_${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endforeach()
endfunction()

function(kv_fuzzers dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(s ${srcs})
    get_filename_component(n ${s} NAME_WE)
    add_executable(fuzz_${n} ${s})
    target_link_libraries(fuzz_${n} PRIVATE kv_all)
    target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()
