import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pexamo

// The rounded box that a log file is dropped on. It only shows state: the
// attachment status and whether a drag hovers over it (hovering first, then
// the status, decide the colours).
Item {
    id: view

    // "noAttachment", "loading" or "hasAttachment".
    property string status: "noAttachment"
    property bool isTargeted: false

    readonly property color fillColor: isTargeted ? Theme.withAlpha(Theme.accent, 0.2)
                                     : status === "hasAttachment" ? Theme.withAlpha(Theme.green, 0.2)
                                     : Theme.secondaryFill
    readonly property color borderColor: isTargeted ? Theme.accent
                                       : status === "hasAttachment" ? Theme.withAlpha(Theme.green, 0.5)
                                       : Theme.separator
    readonly property color contentColor: isTargeted ? Theme.accent
                                        : status === "hasAttachment" ? Theme.green
                                        : Theme.secondary

    Rectangle {
        objectName: "dropAreaBox"
        anchors.fill: parent
        radius: 10
        color: view.fillColor
        border.color: view.borderColor
        border.width: 1
    }

    RowLayout {
        anchors.centerIn: parent
        spacing: 6

        BusyIndicator {
            objectName: "dropAreaSpinner"
            visible: view.status === "loading"
            running: visible
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }
        Image {
            visible: view.status !== "loading"
            source: "image://symbol/" + (view.status === "hasAttachment" ? "doc" : "doc.badge.gearshape")
                    + "?color=" + encodeURIComponent(view.contentColor.toString())
            sourceSize.width: 18
            sourceSize.height: 18
        }
        Label {
            objectName: "dropAreaLabel"
            visible: view.status !== "loading"
            text: view.status === "hasAttachment" ? qsTr("Log file attached.")
                                                  : qsTr("Drop a log file here")
            color: view.contentColor
        }
    }
}
