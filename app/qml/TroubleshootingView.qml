import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pexamo

// The troubleshooting sheet: a window modal to the main one, sized to its
// content. A log file dropped on its drop area is analysed (LogDrop) and the
// report listed, one row per criterion, with the issues behind a warning sign.
ApplicationWindow {
    id: sheet
    objectName: "troubleshootingSheet"

    // Given at creation: the "Bundle ID" field as typed, and the distributor.
    property string expectedBundleIdentifier
    property string expectedActivationFlow: "legacy"

    property bool isTargeted: false
    property bool showHelp: false
    // Per row title: whether its issue popover is shown.
    property var showHelpByIssueCriteria: ({})

    title: qsTr("Troubleshooting")
    flags: Qt.Dialog
    modality: Qt.WindowModal

    width: minimumWidth
    height: minimumHeight
    minimumWidth: Math.max(content.implicitWidth, toolbarRow.implicitWidth) + 32
    maximumWidth: minimumWidth
    minimumHeight: header.implicitHeight + content.implicitHeight + 32 + footer.implicitHeight
    maximumHeight: minimumHeight

    function setIssuePopoverShown(title, shown) {
        const flags = Object.assign({}, sheet.showHelpByIssueCriteria)
        flags[title] = shown
        sheet.showHelpByIssueCriteria = flags
    }

    LogDrop {
        id: logFileAnalyzer
        objectName: "logDrop"
        expectedBundleIdentifier: sheet.expectedBundleIdentifier
        expectedActivationFlow: sheet.expectedActivationFlow
        onAnalysisApplied: {
            const flags = {}
            for (const row of logFileAnalyzer.report)
                flags[row.title] = false
            sheet.showHelpByIssueCriteria = flags
        }
    }

    header: ToolBar {
        RowLayout {
            id: toolbarRow
            anchors.fill: parent
            Item { Layout.fillWidth: true }
            HelpButton {
                id: helpButton
                objectName: "helpButton"
                Layout.rightMargin: 8
                onClicked: sheet.showHelp = !sheet.showHelp

                Popup {
                    id: helpPopover
                    objectName: "helpPopover"
                    y: helpButton.height + 6
                    x: helpButton.width - width
                    padding: 16
                    margins: 8
                    visible: sheet.showHelp
                    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
                    focus: true
                    onClosed: sheet.showHelp = false
                    Label {
                        textFormat: Text.PlainText
                        text: qsTr("Select 'Open Diagnostics' action\nand scan the QR code using the device\nwhere you encounter issues.\n\nThen share the logs from the diagnostics menu\nand drag the log file in the box above.")
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "closeButton"
            text: qsTr("Close")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        onRejected: sheet.close()
    }

    ColumnLayout {
        id: content
        x: 16
        y: 16
        width: sheet.width - 32
        spacing: 6

        DropAreaView {
            id: dropAreaView
            objectName: "dropArea"
            Layout.fillWidth: true
            Layout.minimumWidth: 320
            Layout.preferredHeight: 80
            status: logFileAnalyzer.status
            isTargeted: sheet.isTargeted

            DropArea {
                anchors.fill: parent
                keys: ["text/uri-list"]
                onEntered: (drag) => {
                    if (!logFileAnalyzer.canAccept(drag.urls)) {
                        drag.accepted = false
                        return
                    }
                    drag.accept(Qt.CopyAction)
                    sheet.isTargeted = true
                }
                onExited: sheet.isTargeted = false
                onDropped: (drop) => {
                    sheet.isTargeted = false
                    if (logFileAnalyzer.handleDrop(drop.urls))
                        drop.accept(Qt.CopyAction)
                    else
                        drop.accepted = false
                }
            }
        }

        Repeater {
            model: logFileAnalyzer.report
            ReportRow {
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                title: modelData.title
                value: modelData.value
                issueText: modelData.issueText
                hasIssues: modelData.issues.length > 0
                popoverShown: sheet.showHelpByIssueCriteria[modelData.title] === true
                onPopoverRequested: (shown) => sheet.setIssuePopoverShown(modelData.title, shown)
            }
        }
    }

    Dialog {
        id: analysisAlert
        objectName: "analysisErrorAlert"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnEscape
        title: "An error occured"
        standardButtons: Dialog.Ok
        Component.onCompleted: if (logFileAnalyzer.isError) open()
        Connections {
            target: logFileAnalyzer
            function onIsErrorChanged() {
                if (logFileAnalyzer.isError)
                    analysisAlert.open()
                else
                    analysisAlert.close()
            }
        }
        onClosed: logFileAnalyzer.isError = false
        DefaultButtonKeys { dialog: analysisAlert }
    }
}
