import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pexamo

// The window's alert: presented while the view model's isError is true, with
// errorDescription (or "An error occured") as its title and one "OK" button.
// Dismissing it writes false to isError; the description stays.
Dialog {
    id: alert

    required property QtObject viewModel

    readonly property string titleText: alert.viewModel.errorDescription !== null
                                        && alert.viewModel.errorDescription !== undefined
                                        ? String(alert.viewModel.errorDescription)
                                        : "An error occured"

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(360, parent ? parent.width - 48 : 360)
    modal: true
    closePolicy: Popup.CloseOnEscape
    Component.onCompleted: if (alert.viewModel.isError) alert.open()
    Connections {
        target: alert.viewModel
        function onIsErrorChanged() {
            if (alert.viewModel.isError)
                alert.open()
            else
                alert.close()
        }
    }
    onClosed: {
        if (alert.viewModel.isError)
            alert.viewModel.isError = false
    }

    header: Label {
        objectName: "errorAlertTitle"
        text: alert.titleText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        padding: 16
        bottomPadding: 4
    }

    footer: DialogButtonBox {
        Button {
            objectName: "errorAlertOk"
            text: qsTr("OK")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
