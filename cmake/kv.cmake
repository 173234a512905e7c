# kv_folder_library(NAME DEPS ...): the library of the current folder, made
# of every .cc file in it (header-only until it has one). Dependencies that
# are not built yet are left out, so folders can grow one at a time.
function(kv_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(deps)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep} OR NOT dep MATCHES "^kv_")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  if(sources)
    add_library(kv_${name} STATIC ${sources})
    target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(kv_${name} PUBLIC ${deps})
  else()
    add_library(kv_${name} INTERFACE)
    target_include_directories(kv_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(kv_${name} INTERFACE ${deps})
  endif()
endfunction()

# kv_library(NAME SOURCES ... DEPS ...): one folder's library, target kv_NAME.
# The include root is the repository root, so headers are included by their
# path: #include "platform/base/error.h".
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kv_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [RUN_SERIAL]):
# one GoogleTest binary, its cases registered with CTest one by one;
# RUN_SERIAL keeps other tests from running beside them (for a fixed port).
include(GoogleTest)
function(kv_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Tests find fixtures, tools and the built programs through these.
  if(KV_SANITIZE)
    set(sanitized 1)
  else()
    set(sanitized 0)
  endif()
  target_compile_definitions(${name} PRIVATE
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KV_SANITIZED=${sanitized})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props}
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 60)
  # The labels are set on the discovered cases by a file CTest reads after
  # theirs: a list given through PROPERTIES above reaches them as its first
  # item only.
  if(ARG_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
