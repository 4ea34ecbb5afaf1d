pragma Singleton
import QtQuick

// The window's colours, named after the roles the design gives them and taken
// from the system palette, so that they follow the light and dark appearance.
QtObject {
    id: theme

    readonly property SystemPalette palette: SystemPalette {
        colorGroup: SystemPalette.Active
    }
    readonly property bool isDark: palette.window.hslLightness < 0.5

    function withAlpha(color, alpha) {
        return Qt.rgba(color.r, color.g, color.b, alpha)
    }

    // The colour of text and of the QR code's modules.
    readonly property color primary: palette.windowText
    readonly property color secondary: withAlpha(palette.windowText, 0.55)
    // The ground of text fields and of the QR code box.
    readonly property color controlBackground: palette.base
    readonly property color windowBackground: palette.window
    readonly property color control: palette.button
    readonly property color separator: withAlpha(palette.windowText, isDark ? 0.25 : 0.18)
    readonly property color secondaryFill: withAlpha(palette.windowText, isDark ? 0.12 : 0.07)
    readonly property color accent: palette.highlight
    readonly property color green: isDark ? "#30d158" : "#28a745"
}
