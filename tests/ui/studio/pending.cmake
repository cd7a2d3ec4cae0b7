# Not yet included: the views and player tests, still being brought to pass.
# The Studio's views, as Qt Quick tests (qml/tst_*.qml), over the real preset store and
# statistics and stand-ins for states no model reaches on cue.
add_executable(ui_studio_views_test studio_views_test_main.cpp)
target_link_libraries(ui_studio_views_test PRIVATE calmora_ui calmora_warnings Qt6::QuickTest)
target_compile_definitions(ui_studio_views_test PRIVATE
    QUICK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/qml")
if(NOT CALMORA_TSAN_ONLY)
    add_test(NAME ui_studio_views_test COMMAND ui_studio_views_test)
    set_tests_properties(ui_studio_views_test PROPERTIES LABELS ui TIMEOUT 300
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_MEDIA_BACKEND=ffmpeg")
else()
    set_target_properties(ui_studio_views_test PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# The preview player on the real multimedia backend and the private sound server.
calmora_add_test(ui_studio_player_test
    SOURCES preview_player_test.cpp
    LIBS calmora_ui Qt6::Test Qt6::Multimedia
    LABELS e2e
    PROPERTIES RESOURCE_LOCK audio_server ENVIRONMENT "QT_MEDIA_BACKEND=ffmpeg")
target_include_directories(ui_studio_player_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
if(TARGET ui_studio_player_test AND NOT CALMORA_TSAN_ONLY)
    add_test(NAME ui_studio_player_no_server_test
        COMMAND ui_studio_player_test --gtest_filter=*NoSoundServer*)
    set_tests_properties(ui_studio_player_no_server_test PROPERTIES LABELS "e2e;ui"
        ENVIRONMENT "QT_MEDIA_BACKEND=ffmpeg;QT_QPA_PLATFORM=offscreen;PULSE_SERVER=unix:/nonexistent/calmora")
endif()
