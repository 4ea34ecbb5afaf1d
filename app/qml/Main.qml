import QtQuick
import QtQuick.Controls

// Pexamo's one window, "main": the content view, the "Pexamo" menu with the
// update command, and the update messages. The window takes the size of its
// content: 300 points of content high (below the menu and the toolbar) and
// between 600 and 1200 points wide.
ApplicationWindow {
    id: window
    objectName: "main"

    required property QtObject viewModel
    required property QtObject updater
    required property QtObject app

    title: qsTr("Pexamo")
    visible: true

    minimumWidth: content.minimumWidth
    maximumWidth: content.maximumWidth
    minimumHeight: (menuBar ? menuBar.implicitHeight : 0) + content.implicitHeight
    maximumHeight: minimumHeight
    width: minimumWidth
    height: minimumHeight

    menuBar: MenuBar {
        objectName: "menuBar"

        Menu {
            objectName: "pexamoMenu"
            title: qsTr("Pexamo")

            MenuItem {
                objectName: "checkForUpdatesItem"
                text: qsTr("Check for updates")
                onTriggered: window.updater.checkForUpdates()
            }
            MenuSeparator {}
            MenuItem {
                objectName: "quitItem"
                text: qsTr("Quit Pexamo")
                onTriggered: Qt.quit()
            }
        }
    }

    Shortcut {
        sequences: [StandardKey.Quit]
        onActivated: Qt.quit()
    }

    ContentView {
        id: content
        objectName: "contentView"
        anchors.fill: parent
        viewModel: window.viewModel
        app: window.app
    }

    UpdateMessages {
        objectName: "updateMessages"
        updater: window.updater
    }
}
