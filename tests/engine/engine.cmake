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
