import QtQuick
import QtQuick.Controls
import Pexamo

// The options menu: the "QR Code" section ("Reload" for the unlock action,
// "Copy"), then "Troubleshooting (β)".
Menu {
    id: menu

    required property QtObject viewModel

    // The link's text on the clipboard, alone; nothing when there is no link.
    function copyLinkToPasteboard() {
        const link = menu.viewModel.qrCodeURL
        if (link === "")
            return
        Clipboard.setText(link)
    }

    Label {
        objectName: "qrCodeSectionHeader"
        text: qsTr("QR Code")
        leftPadding: 12
        topPadding: 6
        bottomPadding: 2
        font.bold: true
        font.pointSize: Qt.application.font.pointSize * 0.9
        color: Theme.secondary
    }
    MenuItem {
        objectName: "reloadItem"
        text: qsTr("Reload")
        icon.source: "image://symbol/arrow.counterclockwise"
        visible: menu.viewModel.urlAction === "unlock"
        height: visible ? implicitHeight : 0
        onTriggered: menu.viewModel.startChildSessionAuthCodeRefresh()
    }
    MenuItem {
        objectName: "copyItem"
        text: qsTr("Copy")
        icon.source: "image://symbol/doc.on.doc"
        onTriggered: menu.copyLinkToPasteboard()
    }
    MenuSeparator {}
    MenuItem {
        objectName: "troubleshootingItem"
        text: qsTr("Troubleshooting (\u03B2)")
        icon.source: "image://symbol/book.and.wrench"
        onTriggered: menu.viewModel.showTroubleshooting = !menu.viewModel.showTroubleshooting
    }
}
