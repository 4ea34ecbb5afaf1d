import QtQuick
import QtQuick.Controls

// Return and Enter press an open alert's only button, as on the desktop's own
// alerts; Escape closes the alert by its close policy. `accepts` tells which
// way that button closes it (an "OK" may accept or reject).
Shortcut {
    required property Dialog dialog
    property bool accepts: true

    sequences: ["Return", "Enter"]
    enabled: dialog.visible
    onActivated: accepts ? dialog.accept() : dialog.reject()
}
