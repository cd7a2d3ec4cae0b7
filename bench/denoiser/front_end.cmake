# df_features: the encoder features of a raw float signal, for checking other implementations.
add_executable(df_features ${CMAKE_CURRENT_SOURCE_DIR}/df_features.cpp)
target_link_libraries(df_features PRIVATE calmora_denoiser calmora_warnings)

# df_front_end_bench: per-hop cost of analysis, features and synthesis; archive reading.
add_executable(df_front_end_bench ${CMAKE_CURRENT_SOURCE_DIR}/df_front_end_bench.cpp)
target_link_libraries(df_front_end_bench PRIVATE calmora_denoiser calmora_warnings
                                                 benchmark::benchmark)
