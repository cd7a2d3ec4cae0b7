# The denoiser through its C interface: cost per hop, and the file tool every quality comparison
# runs through.
add_executable(cdsp_bench ${CMAKE_CURRENT_SOURCE_DIR}/cdsp_bench.cpp)
target_link_libraries(cdsp_bench PRIVATE calmora_dsp calmora_warnings benchmark::benchmark)

add_executable(denoise_wav
    ${CMAKE_CURRENT_SOURCE_DIR}/denoise_wav.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/pcm_wav.cpp)
target_link_libraries(denoise_wav PRIVATE calmora_dsp calmora_warnings)
