# peer_cost: the whole suppressor's cost per hop against a peer's C library (RNNoise) in one
# process. Built only when CALMORA_PEER_RNNOISE_DIR names an unpacked RNNoise source tree
# (include/rnnoise.h, src/*.c); run_peer_cost.sh fetches, checks and unpacks one and passes it.
set(CALMORA_PEER_RNNOISE_DIR "" CACHE PATH
    "RNNoise source tree for the peer cost benchmark (empty: the benchmark is not built)")
# The peer's C gets the build type's flags like all our code, plus what our hot kernels get
# (nn/CMakeLists.txt), so that neither side is measured with the weaker compiler settings.
set(CALMORA_PEER_RNNOISE_OPTIONS "-O3;-ffp-contract=fast" CACHE STRING
    "Extra compile options of the peer's C sources in the peer cost benchmark")
if(NOT CALMORA_PEER_RNNOISE_DIR)
    return()
endif()
if(NOT EXISTS ${CALMORA_PEER_RNNOISE_DIR}/include/rnnoise.h
   OR NOT EXISTS ${CALMORA_PEER_RNNOISE_DIR}/src/denoise.c)
    message(FATAL_ERROR
        "CALMORA_PEER_RNNOISE_DIR (${CALMORA_PEER_RNNOISE_DIR}) holds no RNNoise source tree.")
endif()

add_library(peer_rnnoise STATIC
    ${CALMORA_PEER_RNNOISE_DIR}/src/celt_lpc.c
    ${CALMORA_PEER_RNNOISE_DIR}/src/denoise.c
    ${CALMORA_PEER_RNNOISE_DIR}/src/kiss_fft.c
    ${CALMORA_PEER_RNNOISE_DIR}/src/pitch.c
    ${CALMORA_PEER_RNNOISE_DIR}/src/rnn.c
    ${CALMORA_PEER_RNNOISE_DIR}/src/rnn_data.c
    ${CALMORA_PEER_RNNOISE_DIR}/src/rnn_reader.c)
target_include_directories(peer_rnnoise PUBLIC ${CALMORA_PEER_RNNOISE_DIR}/include)
# COMPILE_OPUS selects the FFT entry points denoise.c calls, as RNNoise's own build does.
target_compile_definitions(peer_rnnoise PRIVATE COMPILE_OPUS)
target_compile_options(peer_rnnoise PRIVATE ${CALMORA_PEER_RNNOISE_OPTIONS})
target_link_libraries(peer_rnnoise PUBLIC m)

add_executable(peer_cost
    ${CMAKE_CURRENT_SOURCE_DIR}/peer_cost.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/pcm_wav.cpp)
target_link_libraries(peer_cost PRIVATE calmora_dsp peer_rnnoise calmora_warnings)
