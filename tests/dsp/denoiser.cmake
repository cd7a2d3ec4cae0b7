# The denoiser wrapper and its C interface (cdsp_*).

# The limit mailbox across threads; also built and run under ThreadSanitizer.
calmora_add_test(atten_lim_mailbox_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/atten_lim_mailbox_test.cpp
    LABELS unit
    TSAN)
