# The denoiser wrapper and its C interface (cdsp_*).
find_package(ZLIB REQUIRED)  # the in-memory archive writer of the test networks
calmora_add_test(dsp_denoiser_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/denoiser_test.cpp
    LIBS calmora_dsp ZLIB::ZLIB
    LABELS unit)
if(TARGET dsp_denoiser_tests)
    target_compile_definitions(dsp_denoiser_tests PRIVATE
        CALMORA_DENOISER_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data/denoiser")
endif()

# Counts heap allocations during hops (replaces the global allocation functions: own program).
calmora_add_test(dsp_denoiser_alloc_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/denoiser_alloc_test.cpp
    LIBS calmora_dsp
    LABELS unit)

# The limit mailbox across threads; also built and run under ThreadSanitizer.
calmora_add_test(atten_lim_mailbox_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/atten_lim_mailbox_test.cpp
    LABELS unit
    TSAN)
