# Model archive, configuration and spectral front end.
find_package(ZLIB REQUIRED)  # the in-memory archive writer of the tests
calmora_add_test(denoiser_front_end_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/df_params_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/df_config_test.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/df_state_test.cpp
    LIBS calmora_denoiser ZLIB::ZLIB
    LABELS unit)
