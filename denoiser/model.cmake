# Network loading and per-hop enhancement of the noise suppressor, on our own inference engine.
target_sources(calmora_denoiser PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/deep_filter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/df_model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/frame_queue.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/runtime_params.cpp)
target_link_libraries(calmora_denoiser PUBLIC calmora_nn)
