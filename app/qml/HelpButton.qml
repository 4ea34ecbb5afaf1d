import QtQuick
import QtQuick.Controls
import Pexamo

// A small round "?" button, 20 by 20 points whatever its surroundings offer;
// clicking runs the owner's handler (onClicked).
AbstractButton {
    id: button

    implicitWidth: 20
    implicitHeight: 20
    width: 20
    height: 20
    padding: 0
    Accessible.name: qsTr("Help")

    background: Rectangle {
        radius: width / 2
        color: Theme.control
        border.color: Theme.separator
        border.width: 1
    }

    contentItem: Label {
        text: qsTr("?")
        font.pixelSize: 15
        font.weight: Font.Medium
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
