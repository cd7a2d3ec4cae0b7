# Voice-effects chain.
calmora_add_test(voice_fx_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_fx_test.cpp
    LIBS calmora_dsp
    LABELS unit)

# Cross-thread handover of the voice values; also built and run under ThreadSanitizer.
calmora_add_test(voice_fx_handover_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_fx_handover_test.cpp
    LIBS calmora_dsp
    LABELS unit
    TSAN)
