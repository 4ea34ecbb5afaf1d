import QtQuick
import QtQuick.Controls

// Pexamo's one window, "main": the content view, the "Pexamo" menu with the
// update command, and the update messages. The window takes the size of its
// content: 300 points of content high (below the menu and the toolbar), and
// from its minimum width (600 points, or more where a pane needs more room)
// to 1200 points wide. It opens at its minimum width; after that the width is
// its user's.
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
    height: minimumHeight

    // A pane that needs more room than the window has (the identifiers form
    // with its App ID, a larger font) widens the window to the new minimum.
    // Nothing ever narrows it on its own: a switch to a narrower pane keeps
    // the width its user chose, and the toolbar's picker stays under the
    // pointer. No binding: one would throw the user's width away at the next
    // change of the minimum.
    onMinimumWidthChanged: if (width < minimumWidth) width = minimumWidth
    Component.onCompleted: width = minimumWidth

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
