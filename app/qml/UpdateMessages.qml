import QtQuick
import QtQuick.Controls
import Pexamo

// What the updater has to say: a newer version (with the choice to open its
// download page in the browser), "up to date", or a failed check.
Item {
    id: messages

    required property QtObject updater

    // A titled message with wrapped text, centred over the window. The title
    // and the text share one inset on either side, so that both start on one
    // edge, as a desktop message lays them out.
    component Message: Dialog {
        id: message
        property string heading
        property string text
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(380, parent ? parent.width - 48 : 380)
        modal: true
        closePolicy: Popup.CloseOnEscape
        leftPadding: 16
        rightPadding: 16
        header: Label {
            text: message.heading
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.bold: true
            topPadding: 16
            bottomPadding: 4
            leftPadding: message.leftPadding
            rightPadding: message.rightPadding
        }
        contentItem: Label {
            text: message.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }

    Connections {
        target: messages.updater
        function onUpdateAvailable(version, downloadPage) {
            available.text = qsTr("Pexamo %1 is available; you have %2. The download page opens in your browser.")
                             .arg(version).arg(messages.updater.currentVersion)
            available.open()
        }
        function onUpToDate(currentVersion) {
            upToDate.text = qsTr("Pexamo %1 is the newest version.").arg(currentVersion)
            upToDate.open()
        }
        function onCheckFailed(description) {
            failed.text = description
            failed.open()
        }
    }

    Message {
        id: available
        objectName: "updateAvailableMessage"
        heading: qsTr("A new version of Pexamo is available")
        footer: DialogButtonBox {
            Button {
                objectName: "downloadUpdateButton"
                text: qsTr("Download")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                text: qsTr("Later")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: messages.updater.openDownloadPage()
    }

    Message {
        id: upToDate
        objectName: "upToDateMessage"
        heading: qsTr("You're up to date")
        footer: DialogButtonBox {
            Button {
                text: qsTr("OK")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        DefaultButtonKeys { dialog: upToDate }
    }

    Message {
        id: failed
        objectName: "updateFailedMessage"
        heading: qsTr("The update check failed")
        footer: DialogButtonBox {
            Button {
                text: qsTr("OK")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        DefaultButtonKeys { dialog: failed }
    }
}
