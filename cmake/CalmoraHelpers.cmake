# Shared build settings: warnings, sanitizers and the test helper.

add_library(calmora_warnings INTERFACE)
target_compile_options(calmora_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wconversion
    $<$<BOOL:${CALMORA_WERROR}>:-Werror>)

# Debug sections compressed: each test executable links the whole stack, and uncompressed
# debug info made the three build trees outgrow small disks.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz=zlib CALMORA_HAS_GZ)
check_linker_flag(CXX -gz=zlib CALMORA_LINKER_HAS_GZ)
if(CALMORA_HAS_GZ AND CALMORA_LINKER_HAS_GZ)
    add_compile_options(-gz=zlib)
    add_link_options(-gz=zlib)
endif()

if(CALMORA_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(CALMORA_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(CALMORA_SANITIZE)
    message(FATAL_ERROR "CALMORA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# calmora_add_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library of our own code with the project's warnings; its folder's parent is public
# so that headers are included as "dsp/voice_fx.h".
function(calmora_add_library name)
    cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE calmora_warnings ${L_PRIVATE_LIBS})
endfunction()

# calmora_add_test(<name> SOURCES ... [LIBS ...] [LABELS unit|e2e|ui|slow ...] [TSAN]
#                  [PROPERTIES <test properties>...])
# One GoogleTest executable; every test in it is registered with CTest under the given labels.
# TSAN also runs it in the ThreadSanitizer tree (label "tsan").
function(calmora_add_test name)
    cmake_parse_arguments(T "TSAN" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(T_TSAN)
        list(APPEND T_LABELS tsan)
    endif()
    # In the ThreadSanitizer tree a test without TSAN is still declared, so that a fragment may
    # add to its target, but it is neither built nor registered.
    set(skipped "")
    if(CALMORA_TSAN_ONLY AND NOT T_TSAN)
        set(skipped EXCLUDE_FROM_ALL)
    endif()
    add_executable(${name} ${skipped} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} calmora_warnings GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    if(skipped)
        return()
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        TEST_LIST ${name}_TESTS
        PROPERTIES ${T_PROPERTIES})
    # gtest_discover_tests flattens a list-valued property (LABELS "unit;tsan" would come out as
    # LABELS unit followed by a stray word), so the labels are set by a script that CTest runs
    # after the discovery script, over the test names that discovery leaves behind, or over the
    # placeholder test that stands for an unbuilt executable (so that a label selection still
    # runs it, and it fails).
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(CONFIGURE OUTPUT ${label_script} @ONLY CONTENT [[
if(DEFINED @name@_TESTS)
    set_tests_properties(${@name@_TESTS} PROPERTIES LABELS "@T_LABELS@")
else()
    set_tests_properties(@name@_NOT_BUILT PROPERTIES LABELS "@T_LABELS@")
endif()
]])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
    if(T_TSAN)
        add_dependencies(calmora_tsan_tests ${name})
    endif()
endfunction()
