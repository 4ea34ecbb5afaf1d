import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pexamo

// The sign-in pane of the left column: the logo, the two texts and the
// "Sign In" button at the trailing edge of the bottom row.
ColumnLayout {
    id: pane

    required property QtObject viewModel

    spacing: 8

    Item { Layout.fillHeight: true }

    Image {
        objectName: "varnelLogo"
        Layout.alignment: Qt.AlignHCenter
        source: "qrc:/qt/qml/Pexamo/images/VarnelLogo.png"
        fillMode: Image.Pad
    }

    Label {
        objectName: "signInTitle"
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: pane.width
        text: qsTr("Sign In to your Varnel account.")
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
    }

    Label {
        objectName: "signInExplanation"
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        text: qsTr("Each app distributor requires a separate sign in.\nSorry for the inconvenience - we're working hard to support a single session for all distributors.")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        font.pointSize: Qt.application.font.pointSize * 0.92
        color: Theme.secondary
    }

    Item { Layout.fillHeight: true }

    RowLayout {
        Layout.fillWidth: true

        Item { Layout.fillWidth: true }
        Button {
            objectName: "signInButton"
            text: qsTr("Sign In")
            onClicked: pane.viewModel.startLogIn()
        }
    }
}
