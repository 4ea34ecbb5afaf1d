import QtQuick
import QtQuick.Controls
import Pexamo

// The QR code box: the deep link as a QR code that can be dragged out of the
// window as a URL; without a code, a spinner while one is fetched, or the
// refresh button for a signed-in developer.
Rectangle {
    id: box

    required property QtObject viewModel

    readonly property string link: viewModel.qrCodeURL
    readonly property bool showsCode: link !== "" && code.imageAvailable

    implicitWidth: 268
    implicitHeight: 268
    radius: 6
    color: Theme.controlBackground

    QRCodeMaskItem {
        id: code
        objectName: "qrCode"
        anchors.fill: parent
        text: box.link
        foregroundColor: Theme.primary
        backgroundColor: Theme.controlBackground
        cornerRadius: box.radius
        visible: box.showsCode

        // A short linear fade whenever the link changes.
        onTextChanged: fade.restart()
        NumberAnimation {
            id: fade
            target: code
            property: "opacity"
            from: 0
            to: 1
            duration: 200
            easing.type: Easing.Linear
        }

        MouseArea {
            id: dragArea
            objectName: "qrCodeDragArea"
            anchors.fill: parent
            drag.target: dragSource
            drag.threshold: 6
            cursorShape: Qt.OpenHandCursor
            onReleased: {
                dragSource.x = 0
                dragSource.y = 0
            }
        }

        // What leaves the window when the code is dragged: the link as a URL
        // (and as text for targets that take only text), under a preview of
        // the QR symbol.
        Item {
            id: dragSource
            objectName: "qrCodeDragSource"
            width: parent.width
            height: parent.height
            Drag.active: dragArea.drag.active
            Drag.dragType: Drag.Automatic
            Drag.supportedActions: Qt.CopyAction
            Drag.proposedAction: Qt.CopyAction
            Drag.mimeData: ({
                "text/uri-list": box.link + "\r\n",
                "text/plain": box.link
            })
            Drag.imageSource: "image://symbol/qrcode.preview?color="
                              + encodeURIComponent(Theme.primary.toString())
                              + "&background=" + encodeURIComponent(Theme.windowBackground.toString())
            Drag.hotSpot.x: 46
            Drag.hotSpot.y: 46
        }
    }

    BusyIndicator {
        objectName: "refreshingIndicator"
        anchors.centerIn: parent
        width: 48
        height: 48
        visible: !box.showsCode && box.viewModel.isRefreshingChildAuthCode
        running: visible
    }

    ToolButton {
        objectName: "refreshButton"
        anchors.centerIn: parent
        visible: !box.showsCode && !box.viewModel.isRefreshingChildAuthCode
                 && box.viewModel.isAuthenticated
        flat: true
        display: AbstractButton.IconOnly
        icon.source: "image://symbol/arrow.counterclockwise"
        icon.width: 26
        icon.height: 26
        icon.color: Theme.primary
        Accessible.name: qsTr("Refresh")
        onClicked: box.viewModel.startChildSessionAuthCodeRefresh()
    }
}
