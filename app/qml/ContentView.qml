import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The content of the window: the toolbar with the distributor picker, the left
// column (spinner, sign-in pane or identifiers form) beside the QR code box,
// the troubleshooting sheet, the error alert, and the handlers that turn the
// window's events into view-model calls. It keeps no state of its own.
Item {
    id: root

    required property QtObject viewModel
    required property QtObject app

    // 600 points, or more where the identifiers form needs it: a whole App ID
    // of wide capitals, or in a large font, does not fit the column that 600
    // points leave it.
    readonly property int minimumWidth: Math.max(600, Math.ceil(leftColumn.Layout.minimumWidth)
                                                      + columns.spacing + qrBox.Layout.preferredWidth
                                                      + 2 * padding)
    readonly property int maximumWidth: 1200
    readonly property int contentHeight: 300
    // The toolkit's standard inset; with it the 268-point box fills the
    // 300-point height exactly.
    readonly property int padding: 16

    implicitWidth: minimumWidth
    implicitHeight: toolbar.implicitHeight + contentHeight

    ToolBar {
        id: toolbar
        objectName: "toolbar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top

        RowLayout {
            anchors.fill: parent

            Item { Layout.fillWidth: true }
            DistributorPicker {
                objectName: "distributorPicker"
                viewModel: root.viewModel
            }
            Item { Layout.fillWidth: true }
        }
    }

    RowLayout {
        id: columns
        anchors.top: toolbar.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: root.padding
        spacing: 16

        Loader {
            id: leftColumn
            objectName: "leftColumn"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.alignment: Qt.AlignTop
            Layout.minimumWidth: item && sourceComponent === settingsComponent ? item.implicitWidth : 0
            sourceComponent: root.viewModel.isLoading ? progressComponent
                           : !root.viewModel.isAuthenticated ? signInComponent
                           : settingsComponent
        }

        QRCodeView {
            id: qrBox
            objectName: "qrCodeView"
            viewModel: root.viewModel
            Layout.preferredWidth: 268
            Layout.preferredHeight: 268
            Layout.alignment: Qt.AlignTop
        }
    }

    Component {
        id: progressComponent
        Item {
            objectName: "loadingPane"
            BusyIndicator {
                id: loadingIndicator
                objectName: "loadingIndicator"
                anchors.centerIn: parent
                width: 48
                height: 48
                running: true
            }
            // A browser that never comes back (a closed tab, a page that
            // failed) must not leave the developer with only a spinner.
            Button {
                objectName: "cancelSignInButton"
                anchors.top: loadingIndicator.bottom
                anchors.topMargin: 12
                anchors.horizontalCenter: parent.horizontalCenter
                visible: root.viewModel.isWaitingForBrowser
                text: qsTr("Cancel")
                onClicked: root.viewModel.cancelSignIn()
            }
        }
    }

    Component {
        id: signInComponent
        SignInView {
            objectName: "signInPane"
            viewModel: root.viewModel
        }
    }

    Component {
        id: settingsComponent
        SettingsForm {
            objectName: "settingsForm"
            viewModel: root.viewModel
        }
    }

    // The start task: once, when the window first shows its content.
    Component.onCompleted: root.viewModel.startWindowTask()

    // Change handlers: only changes after the first appearance, and only real
    // changes (the view model signals nothing when a value is set again).
    Connections {
        target: root.viewModel
        function onActivationFlowChanged() { root.viewModel.startActivationFlowDidChange() }
        function onEnvironmentChanged() { root.viewModel.environmentDidChange() }
    }

    // URLs opened with the application, handed on unchanged.
    Connections {
        target: root.app
        function onUrlOpened(url) { root.viewModel.startHandleOpenURL(url) }
    }

    // The troubleshooting sheet, made anew each time it is presented.
    Loader {
        id: sheetLoader
        objectName: "sheetLoader"
        active: root.viewModel.showTroubleshooting
        sourceComponent: TroubleshootingView {
            transientParent: root.Window.window
            onClosing: root.viewModel.showTroubleshooting = false
        }
        onLoaded: {
            item.expectedBundleIdentifier = root.viewModel.vendorAppBundleIdentifier
            item.expectedActivationFlow = root.viewModel.activationFlow
            item.show()
        }
    }

    ErrorAlert {
        objectName: "errorAlert"
        viewModel: root.viewModel
    }
}
