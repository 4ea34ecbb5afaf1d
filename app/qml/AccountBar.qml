import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pexamo

// The bottom row of the signed-in column: "Log Out" and the options menu.
RowLayout {
    id: bar

    required property QtObject viewModel

    Button {
        objectName: "logOutButton"
        text: qsTr("Log Out")
        // The task reads the distributor when it starts.
        onClicked: bar.viewModel.startLogOut()
    }

    Item { Layout.fillWidth: true }

    Button {
        id: optionsButton
        objectName: "optionsButton"
        Layout.preferredWidth: 48
        Accessible.name: qsTr("Options")
        leftPadding: 6
        rightPadding: 6
        onClicked: optionsMenu.opened ? optionsMenu.close()
                                      : optionsMenu.popup(optionsButton, 0, optionsButton.height)

        contentItem: Row {
            spacing: 2
            Image {
                anchors.verticalCenter: parent.verticalCenter
                source: "image://symbol/ellipsis?color=" + encodeURIComponent(Theme.primary.toString())
                sourceSize.width: 16
                sourceSize.height: 16
            }
            Label {
                // The menu's indicator, always shown.
                anchors.verticalCenter: parent.verticalCenter
                text: "\u25BE"
                font.pixelSize: 10
            }
        }

        OptionsMenu {
            id: optionsMenu
            objectName: "optionsMenu"
            viewModel: bar.viewModel
        }
    }
}
