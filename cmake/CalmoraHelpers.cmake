# Shared build settings: warnings, sanitizers and the test helper.

add_library(calmora_warnings INTERFACE)
target_compile_options(calmora_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wconversion
    $<$<BOOL:${CALMORA_WERROR}>:-Werror>)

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
    if(CALMORA_TSAN_ONLY AND NOT T_TSAN)
        return()
    endif()
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(T_TSAN)
        list(APPEND T_LABELS tsan)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} calmora_warnings GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS "${labels}" ${T_PROPERTIES})
    if(T_TSAN)
        add_dependencies(calmora_tsan_tests ${name})
    endif()
endfunction()
