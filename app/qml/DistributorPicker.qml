import QtQuick
import QtQuick.Controls
import Pexamo

// The toolbar's "Distributor" picker: one segment per distributor, in case
// order; choosing one writes the view model's activationFlow.
Row {
    id: picker

    required property QtObject viewModel

    Accessible.role: Accessible.PageTabList
    Accessible.name: qsTr("Distributor")
    spacing: -1  // the segments share their borders

    ButtonGroup {
        id: segments
        exclusive: true
    }

    Repeater {
        model: OptionCases.activationFlows

        Button {
            required property var modelData
            required property int index

            objectName: "distributor_" + modelData.rawValue
            text: modelData.label
            checkable: true
            checked: picker.viewModel.activationFlow === modelData.rawValue
            ButtonGroup.group: segments
            focusPolicy: Qt.TabFocus
            onClicked: picker.viewModel.activationFlow = modelData.rawValue
        }
    }
}
