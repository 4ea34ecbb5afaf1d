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

    // The widest App ID the form accepts in the field's font: a UUID in text
    // form whose 32 digits are all the widest of 0-9, a-f and A-F (the check
    // takes hexadecimal digits of either case, and capitals are wider in many
    // fonts).
    readonly property string widestClientIdentifier: {
        void clientIdMetrics.font  // read, so that a new font is measured again
        let widest = "0"
        for (const digit of "0123456789abcdefABCDEF") {
            if (clientIdMetrics.advanceWidth(digit) > clientIdMetrics.advanceWidth(widest))
                widest = digit
        }
        return [8, 4, 4, 4, 12].map(length => widest.repeat(length)).join("-")
    }
    // Its width as the field lays it out, and at least its glyphs' advances.
    readonly property real widestClientIdentifierWidth: {
        void clientIdMetrics.font
        return Math.max(clientIdProbe.contentWidth,
                        32 * clientIdMetrics.advanceWidth(widestClientIdentifier.charAt(0))
                        + 4 * clientIdMetrics.advanceWidth("-"))
    }

    FontMetrics {
        id: clientIdMetrics
        font: appIdField.font
    }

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

        // The "App ID" row: its label and help button above the field, which
        // spans the form so that a whole identifier fits beside the QR code.
        ColumnLayout {
            objectName: "clientIdRow"
            visible: form.isModern
            Layout.columnSpan: 2
            Layout.fillWidth: true
            spacing: 2

            RowLayout {
                spacing: 2

                Label {
                    text: qsTr("App ID")
                    Layout.alignment: Qt.AlignVCenter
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

            TextField {
                id: appIdField
                objectName: "appIdField"
                Layout.fillWidth: true
                // A pixel beyond the text for the cursor, or the field
                // scrolls.
                Layout.minimumWidth: leftPadding + rightPadding
                                     + Math.ceil(form.widestClientIdentifierWidth) + 1
                placeholderText: qsTr("App ID")
                text: form.viewModel.vendorAppClientIdentifier
                selectByMouse: true
                onTextEdited: form.viewModel.vendorAppClientIdentifier = text
                // Typing leaves the view at the cursor, and a value set from
                // outside puts the cursor at its end: once the focus has moved
                // to another control, the field shows the identifier from its
                // start. (A window in the background keeps the focus where it
                // was, and so the cursor.)
                onFocusChanged: if (!focus) cursorPosition = 0
                onTextChanged: if (!focus) cursorPosition = 0

                // Lays the widest App ID out as the field does, unseen.
                TextInput {
                    id: clientIdProbe
                    visible: false
                    font: appIdField.font
                    renderType: appIdField.renderType
                    text: form.widestClientIdentifier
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
