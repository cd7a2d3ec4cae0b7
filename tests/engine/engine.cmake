# The live engine: rings, bridge reader, capture mix, lifecycle and DSP thread.
if(NOT TARGET calmora_engine)
    return()
endif()

calmora_add_test(engine_ring_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/spsc_ring_test.cpp
    LIBS calmora_engine
    LABELS unit
    TSAN)

calmora_add_test(engine_parts_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/drift_reader_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/engine_parts_test.cpp
    LIBS calmora_engine
    LABELS unit)

# Engine tests run on the audio layer's simulation.
if(NOT TARGET calmora_platform_audio)
    return()
endif()

# The DSP functions may not all be part of the build yet: stand in for the missing ones.
set(engine_test_have_cdsp 0)
set(engine_test_have_cfx 0)
file(GLOB engine_test_dsp_sources ${PROJECT_SOURCE_DIR}/dsp/*.cpp ${PROJECT_SOURCE_DIR}/denoiser/*.cpp)
foreach(source IN LISTS engine_test_dsp_sources)
    file(STRINGS ${source} hits REGEX "cdsp_handle\\* *cdsp_create\\(")
    if(hits)
        set(engine_test_have_cdsp 1)
    endif()
    file(STRINGS ${source} hits REGEX "cfx_handle\\* *cfx_create\\(")
    if(hits)
        set(engine_test_have_cfx 1)
    endif()
endforeach()

add_library(calmora_engine_test_support OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/support/test_denoiser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/dsp_fallback.cpp)
target_include_directories(calmora_engine_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(calmora_engine_test_support PRIVATE
    CALMORA_TEST_HAVE_CDSP=${engine_test_have_cdsp} CALMORA_TEST_HAVE_CFX=${engine_test_have_cfx})
target_link_libraries(calmora_engine_test_support PUBLIC calmora_engine PRIVATE calmora_warnings)

calmora_add_test(engine_lifecycle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
    LIBS calmora_engine_test_support calmora_engine calmora_platform_audio
    LABELS unit)

calmora_add_test(engine_threads_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_threads_test.cpp
    LIBS calmora_engine_test_support calmora_engine calmora_platform_audio
    LABELS unit
    TSAN)

# End to end against the private PulseAudio server of the test command.
calmora_add_test(engine_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_e2e_test.cpp
    LIBS calmora_engine_test_support calmora_engine calmora_platform_audio
    LABELS e2e
    PROPERTIES RESOURCE_LOCK audio_server)
