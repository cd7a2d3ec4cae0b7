# The tray panel, the sign-in views and the application shell.
list(APPEND calmora_ui_sources
    panel/calmora_shell.cpp panel/calmora_shell.h
    panel/menu_bar_panel.cpp panel/menu_bar_panel.h
    panel/model_types.h
    panel/panel_logic.cpp panel/panel_logic.h
    panel/screenshot_tour.cpp panel/screenshot_tour.h
    panel/sign_in_logic.cpp panel/sign_in_logic.h)
list(APPEND calmora_ui_qml
    panel/AccountChip.qml
    panel/BrandSlider.qml
    panel/BrandSwitch.qml
    panel/DriverCard.qml
    panel/EmailAuthView.qml
    panel/EmailField.qml
    panel/LaunchAtLoginBox.qml
    panel/LevelMeter.qml
    panel/MenuControls.qml
    panel/MenuView.qml
    panel/MessageCard.qml
    panel/MessageRow.qml
    panel/PanelWindow.qml
    panel/PermissionCard.qml
    panel/PickerButton.qml
    panel/ProgressRow.qml
    panel/SignInCard.qml
    panel/StatusPill.qml
    panel/StudioEntry.qml
    panel/UsageHint.qml)
list(APPEND calmora_ui_libs calmora_app calmora_account)
