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

# A stand-in denoiser whose output is known exactly (the input, delayed by 1,440 samples).
add_library(calmora_engine_test_support OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/support/test_denoiser.cpp)
target_include_directories(calmora_engine_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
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

# End to end against the private PulseAudio server of the test command. The live path runs in
# real time: alone, so that the other tests' load cannot starve the server and the player feeding it.
calmora_add_test(engine_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_e2e_test.cpp
    LIBS calmora_engine_test_support calmora_engine calmora_platform_audio
    LABELS e2e
    PROPERTIES RESOURCE_LOCK audio_server RUN_SERIAL TRUE)
