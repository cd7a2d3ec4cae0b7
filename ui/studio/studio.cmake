# The Studio window and its pages: home, clean a file (with the preview player) and the voice
# composer.
find_package(Qt6 REQUIRED COMPONENTS Multimedia)
list(APPEND calmora_ui_sources
    studio/preview_player.cpp studio/preview_player.h
    studio/studio_logic.cpp studio/studio_logic.h
    studio/studio_notifications.cpp studio/studio_notifications.h
    studio/studio_tour.cpp studio/studio_tour.h
    studio/studio_window.cpp studio/studio_window.h)
list(APPEND calmora_ui_qml
    studio/ActionCard.qml
    studio/BeforeAfter.qml
    studio/Chip.qml
    studio/CleanFileView.qml
    studio/ComposerView.qml
    studio/HomeView.qml
    studio/LiveWave.qml
    studio/PlayerView.qml
    studio/PresetCard.qml
    studio/PresetRow.qml
    studio/SidebarAccount.qml
    studio/SidebarBrand.qml
    studio/StatTile.qml
    studio/StudioView.qml
    studio/UpdateBanner.qml
    studio/VoiceSlider.qml
    studio/WeekBars.qml)
list(APPEND calmora_ui_libs calmora_app calmora_cleaner calmora_platform_media Qt6::Multimedia)
