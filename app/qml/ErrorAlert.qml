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

    // The title's lines are at most 480 points wide with its padding, and the
    // alert stays 24 points clear of the window's edges.
    readonly property real maximumTitleLineWidth:
        Math.min(480, parent ? parent.width - 48 : 480) - title.leftPadding - title.rightPadding
    // Where the title's lines break. A library's error text ends in a short
    // word ("0.)"), which a plain wrap at the widest line leaves alone on the
    // last line: the title takes the narrowest width at which it needs no
    // more lines than at the widest, so that its lines come out alike.
    property real titleLineWidth: maximumTitleLineWidth

    function layOutTitle() {
        // Change handlers run while the alert is still being made.
        if (!title || !titleProbe)
            return
        titleProbe.font = title.font
        titleProbe.text = alert.titleText
        titleProbe.width = alert.maximumTitleLineWidth
        const lines = titleProbe.lineCount
        // The probe takes more lines at tooNarrow, and `lines` at wideEnough.
        let tooNarrow = 0
        let wideEnough = Math.ceil(alert.maximumTitleLineWidth)
        while (wideEnough - tooNarrow > 1) {
            const middle = Math.floor((tooNarrow + wideEnough) / 2)
            titleProbe.width = middle
            if (titleProbe.lineCount > lines)
                tooNarrow = middle
            else
                wideEnough = middle
        }
        alert.titleLineWidth = Math.min(wideEnough, alert.maximumTitleLineWidth)
    }
    onTitleTextChanged: layOutTitle()
    onMaximumTitleLineWidthChanged: layOutTitle()

    parent: Overlay.overlay
    anchors.centerIn: parent
    // The usual 360 points, or as wide as the title's lines need.
    width: Math.min(Math.max(360, titleLineWidth + title.leftPadding + title.rightPadding),
                    parent ? parent.width - 48 : 360)
    modal: true
    closePolicy: Popup.CloseOnEscape
    Component.onCompleted: {
        layOutTitle()
        if (alert.viewModel.isError)
            alert.open()
    }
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
    // "OK" rejects: dismissing is all it does.
    DefaultButtonKeys {
        dialog: alert
        accepts: false
    }

    header: Item {
        implicitWidth: title.implicitWidth
        implicitHeight: title.implicitHeight

        Label {
            id: title
            objectName: "errorAlertTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            width: alert.titleLineWidth + leftPadding + rightPadding
            text: alert.titleText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            padding: 16
            bottomPadding: 4
            onFontChanged: alert.layOutTitle()
        }

        // Lays the title out at trial widths, unseen.
        Text {
            id: titleProbe
            visible: false
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "errorAlertOk"
            text: qsTr("OK")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
