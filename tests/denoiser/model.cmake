# Network loading and per-hop enhancement, on the tiny networks of tests/data/denoiser.
find_package(ZLIB REQUIRED)  # the in-memory archive writer
calmora_add_test(denoiser_model_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/deep_filter_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/df_model_test.cpp
    LIBS calmora_denoiser ZLIB::ZLIB
    LABELS unit)
target_compile_definitions(denoiser_model_tests PRIVATE
    CALMORA_DENOISER_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data/denoiser")
