import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pexamo

// The left column of a signed-in developer: the identifiers of the app under
// test, the link's action and (for "App Store") its source, and the account
// bar at the bottom.
ColumnLayout {
    id: form

    required property QtObject viewModel

    readonly property bool isModern: viewModel.activationFlow === "modern"
    readonly property bool isLegacy: viewModel.activationFlow === "legacy"

    spacing: 8

    GridLayout {
        id: fields
        objectName: "identifiersForm"
        Layout.fillWidth: true
        columns: 2
        columnSpacing: 8
        rowSpacing: 6

        Label {
            text: qsTr("Bundle ID")
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
        }
        TextField {
            objectName: "bundleIdField"
            Layout.fillWidth: true
            placeholderText: qsTr("Bundle ID")
            text: form.viewModel.vendorAppBundleIdentifier
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            selectByMouse: true
            onTextEdited: form.viewModel.vendorAppBundleIdentifier = text
        }

        Label {
            visible: form.isModern
            text: qsTr("App ID")
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
        }
        RowLayout {
            objectName: "clientIdRow"
            visible: form.isModern
            Layout.fillWidth: true

            TextField {
                objectName: "appIdField"
                Layout.fillWidth: true
                placeholderText: qsTr("App ID")
                text: form.viewModel.vendorAppClientIdentifier
                selectByMouse: true
                onTextEdited: form.viewModel.vendorAppClientIdentifier = text
            }
            ToolButton {
                id: clientIdHelp
                objectName: "clientIdHelpButton"
                flat: true
                display: AbstractButton.IconOnly
                icon.source: "image://symbol/questionmark"
                icon.width: 16
                icon.height: 16
                icon.color: Theme.primary
                Accessible.name: qsTr("Help")
                onClicked: form.viewModel.showClientIDInfo = !form.viewModel.showClientIDInfo

                Popup {
                    id: clientIdPopover
                    objectName: "clientIdPopover"
                    y: clientIdHelp.height + 4
                    x: (clientIdHelp.width - width) / 2
                    padding: 16
                    margins: 8
                    visible: form.viewModel.showClientIDInfo
                    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
                    focus: true
                    onClosed: form.viewModel.showClientIDInfo = false

                    ColumnLayout {
                        spacing: 8
                        Label {
                            objectName: "clientIdHelpText"
                            readonly property string message: qsTr("Log in to your Varnel developer account\nand find the `Varnel Mobile app ID`\non the app version page.")
                            // Inline Markdown; each line feed stays a line break.
                            text: message.replace(/\n/g, "  \n")
                            textFormat: Text.MarkdownText
                        }
                        Label {
                            objectName: "developerAccountLink"
                            text: "<a href=\"" + WebPages.developerAccountApplications + "\">"
                                  + qsTr("Go to developer account") + "</a>"
                            textFormat: Text.StyledText
                            linkColor: Theme.accent
                            onLinkActivated: (link) => WebPages.open(link)
                            HoverHandler { cursorShape: Qt.PointingHandCursor }
                        }
                    }
                }
            }
        }

        MenuSeparator {
            Layout.columnSpan: 2
            Layout.fillWidth: true
            padding: 0
        }

        Label {
            text: qsTr("Action")
            Layout.alignment: Qt.AlignRight | Qt.AlignTop
            Layout.topMargin: 4
        }
        ColumnLayout {
            objectName: "actionPicker"
            spacing: 0
            ButtonGroup { id: actions }
            Repeater {
                model: OptionCases.urlActions
                RadioButton {
                    required property var modelData
                    objectName: "action_" + modelData.rawValue
                    text: modelData.label
                    padding: 2
                    checked: form.viewModel.urlAction === modelData.rawValue
                    ButtonGroup.group: actions
                    onClicked: form.viewModel.urlAction = modelData.rawValue
                }
            }
        }

        Label {
            visible: form.isLegacy
            text: qsTr("Source")
            Layout.alignment: Qt.AlignRight | Qt.AlignTop
            Layout.topMargin: 4
        }
        ColumnLayout {
            objectName: "sourcePicker"
            visible: form.isLegacy
            spacing: 0
            ButtonGroup { id: sources }
            Repeater {
                model: OptionCases.urlSources
                RadioButton {
                    required property var modelData
                    objectName: "source_" + modelData.rawValue
                    text: modelData.label
                    padding: 2
                    checked: form.viewModel.urlSource === modelData.rawValue
                    ButtonGroup.group: sources
                    onClicked: form.viewModel.urlSource = modelData.rawValue
                }
            }
        }
    }

    Item { Layout.fillHeight: true }

    AccountBar {
        objectName: "accountBar"
        Layout.fillWidth: true
        viewModel: form.viewModel
    }
}
