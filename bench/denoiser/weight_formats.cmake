# df_weight_formats: the suppressor's output with reduced-precision weights against float.
add_executable(df_weight_formats
    ${CMAKE_CURRENT_SOURCE_DIR}/df_weight_formats.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/pcm_wav.cpp)
target_link_libraries(df_weight_formats PRIVATE calmora_denoiser calmora_warnings)
