# Device queries, the device list and the device watcher of the engine. The watcher's behaviour
# tests are built twice from one source: against the simulation (unit) and against the private
# PulseAudio server (e2e; skipped without PULSE_SERVER).
if(NOT TARGET calmora_engine OR NOT TARGET calmora_platform_audio)
    return()
endif()
# The device functions depend on nothing else of the engine: the tests build them from their
# sources, so that they link (and run under every sanitizer) without the suppressor behind it.
set(engine_device_sources ${PROJECT_SOURCE_DIR}/engine/devices.cpp
                          ${PROJECT_SOURCE_DIR}/engine/main_queue.cpp)

calmora_add_test(engine_devices_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_functions_test.cpp ${engine_device_sources}
    LIBS calmora_platform_audio
    LABELS unit)

calmora_add_test(engine_watcher_sim_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_watcher_test.cpp ${engine_device_sources}
    LIBS calmora_test_audio_rig
    LABELS unit TSAN)
if(TARGET engine_watcher_sim_test)
    target_compile_definitions(engine_watcher_sim_test PRIVATE
        CALMORA_TEST_BACKEND=calmora::audio::Backend::Simulated)
endif()

calmora_add_test(engine_watcher_pulse_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_watcher_test.cpp ${engine_device_sources}
    LIBS calmora_test_audio_rig
    LABELS e2e
    PROPERTIES RESOURCE_LOCK audio_server)
if(TARGET engine_watcher_pulse_test)
    target_compile_definitions(engine_watcher_pulse_test PRIVATE
        CALMORA_TEST_BACKEND=calmora::audio::Backend::Pulse)
endif()
