import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Pexamo

// One row of the troubleshooting report: the title, the warning sign when the
// row has issues (hover help and a popover with the issues as Markdown), and
// the value read from the log, dimmed and selectable.
RowLayout {
    id: row

    property string title
    property string value
    property string issueText
    property bool hasIssues: false
    property bool popoverShown: false

    signal popoverRequested(bool shown)

    objectName: "reportRow_" + title
    spacing: 4

    Label {
        objectName: "reportTitle"
        text: row.title
        textFormat: Text.PlainText
    }

    Item { Layout.fillWidth: true }

    Label {
        id: warning
        objectName: "reportWarning"
        visible: row.hasIssues
        text: "\u26A0\uFE0F"

        HoverHandler { id: hover }
        ToolTip.visible: hover.hovered && !row.popoverShown
        ToolTip.text: row.issueText
        ToolTip.delay: 500

        TapHandler {
            onTapped: row.popoverRequested(true)
        }

        Popup {
            objectName: "issuePopover"
            y: warning.height + 4
            x: Math.min(0, (warning.width - width) / 2)
            padding: 16
            margins: 8
            visible: row.popoverShown
            closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
            focus: true
            onClosed: row.popoverRequested(false)

            TextEdit {
                objectName: "issueAdvice"
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.MarkdownText
                // Each line feed of the advice stays a line break.
                text: row.issueText.replace(/\n/g, "  \n")
                color: Theme.primary
                selectionColor: Theme.accent
                width: Math.min(implicitWidth, Math.max(200, (row.Window.width || 420) - 64))
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignLeft
                onLinkActivated: (link) => WebPages.open(link)
                HoverHandler {
                    cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
                }
            }
        }
    }

    TextEdit {
        objectName: "reportValue"
        text: row.value
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        color: Theme.secondary
        selectionColor: Theme.accent
        font: warning.font
    }
}
