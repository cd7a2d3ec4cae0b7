# df_features: the encoder features of a raw float signal, for checking other implementations.
add_executable(df_features ${CMAKE_CURRENT_SOURCE_DIR}/df_features.cpp)
target_link_libraries(df_features PRIVATE calmora_denoiser calmora_warnings)
