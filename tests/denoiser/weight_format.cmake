# The suppressor with reduced-precision network weights against float, on a real clip.
calmora_add_test(denoiser_weight_format_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/weight_format_test.cpp
    LIBS calmora_denoiser
    LABELS unit)
target_compile_definitions(denoiser_weight_format_test PRIVATE
    CALMORA_DENOISER_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data/denoiser")
