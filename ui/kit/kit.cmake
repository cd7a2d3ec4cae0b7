# The UI kit: palette, brand fonts, icons, cards, labels, buttons, avatar, code-built menus and the
# platform's texts.
list(APPEND calmora_ui_sources
    kit/brand_fonts.cpp kit/brand_fonts.h
    kit/theme.cpp kit/theme.h
    kit/icon_provider.cpp kit/icon_provider.h
    kit/avatar_picture.cpp kit/avatar_picture.h
    kit/menu_actions.cpp kit/menu_actions.h
    kit/platform_texts.h
    kit/ui_module.cpp kit/ui_module.h)
list(APPEND calmora_ui_qml
    kit/BrandText.qml
    kit/HIcon.qml
    kit/Card.qml
    kit/SectionLabel.qml
    kit/StudioHeader.qml
    kit/BrandButton.qml
    kit/PrimaryButton.qml
    kit/SecondaryButton.qml
    kit/ProminentButton.qml
    kit/BrandLink.qml
    kit/Avatar.qml
    kit/Spinner.qml)
