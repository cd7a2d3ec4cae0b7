# Model archive, configuration and spectral front end of the noise suppressor.

find_package(PkgConfig REQUIRED)
pkg_check_modules(CALMORA_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(CALMORA_INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(CALMORA_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)

# The one setting for the archive that the program embeds. When the file does not exist the build
# embeds an empty resource (the suppressor then cannot be built at run time).
set(CALMORA_MODEL_ARCHIVE "${PROJECT_SOURCE_DIR}/resources/Kestrin3_onnx.tar.gz"
    CACHE FILEPATH "Model archive (gzip'd tar) compiled into the program")

# A private copy in the build tree, refreshed on every build when its content changed, so that an
# archive that appears, changes or disappears after configuration is picked up without
# re-configuring. The object file that embeds it depends on the copy.
set(calmora_embedded_archive ${CMAKE_CURRENT_BINARY_DIR}/embedded_model_archive.bin)
add_custom_target(calmora_denoiser_model_archive
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CALMORA_MODEL_ARCHIVE} -DDESTINATION=${calmora_embedded_archive}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_model_archive.cmake.script
    BYPRODUCTS ${calmora_embedded_archive}
    COMMENT "Checking the embedded model archive"
    VERBATIM)

target_sources(calmora_denoiser PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/df_config.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/df_params.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/df_state.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/embedded_model.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ini_document.cpp)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/embedded_model.cpp PROPERTIES
    COMPILE_DEFINITIONS "CALMORA_EMBEDDED_ARCHIVE_PATH=\"${calmora_embedded_archive}\""
    OBJECT_DEPENDS ${calmora_embedded_archive})
add_dependencies(calmora_denoiser calmora_denoiser_model_archive)
target_link_libraries(calmora_denoiser
    PUBLIC PkgConfig::CALMORA_FFTW3F
    PRIVATE PkgConfig::CALMORA_LIBARCHIVE PkgConfig::CALMORA_INIH)
