// The main view: the header with the remote-access switch, the warning banners, the message
// line, the phone list or the set-up panel, and the footer. Everything it shows comes from the
// view adapter; its controls only tell the adapter what the user asked for. Element ids are the
// items' object names.
import QtQuick
import QtQuick.Layouts
import LanternQuill

Rectangle {
    id: root
    required property MainViewAdapter view
    readonly property var pal: view.palette
    readonly property var geo: view.geometry
    // Room for the window buttons where the title bar is drawn over the view.
    readonly property int headerTop: Qt.platform.os === "osx" ? 34 : 18
    // The phone list's padding left and right.
    readonly property int listInset: 16

    color: pal.background

    // A colour as the icon provider reads it: hexadecimal, without "#".
    function hex(colour) {
        return colour.toString().substring(1)
    }

    component Label: Text {
        color: root.pal.text
        font.pixelSize: 13
        textFormat: Text.PlainText
    }

    // Text that wraps, 1.3 lines apart.
    component Paragraph: Label {
        wrapMode: Text.Wrap
        lineHeightMode: Text.FixedHeight
        lineHeight: Math.ceil(font.pixelSize * 1.3)
    }

    component Icon: Image {
        property string path
        property color tint: root.pal.secondary
        property real size: 14
        width: size
        height: size
        Layout.preferredWidth: size
        Layout.preferredHeight: size
        Layout.minimumWidth: size
        Layout.maximumWidth: size
        Layout.minimumHeight: size
        Layout.maximumHeight: size
        sourceSize: Qt.size(size, size)
        source: "image://icon/" + root.hex(tint) + "/" + path
    }

    // One turn a second, linear, for ever.
    component Spinner: Item {
        id: spinner
        property real size: 14
        property color tint: root.pal.secondary
        objectName: root.geo.spinner.id
        implicitWidth: size
        implicitHeight: size
        Layout.minimumWidth: size
        Layout.maximumWidth: size
        Layout.minimumHeight: size
        Layout.maximumHeight: size

        Icon {
            anchors.fill: parent
            size: spinner.size
            path: "icons/loader.svg"
            tint: spinner.tint
        }

        NumberAnimation on rotation {
            objectName: "spin"
            from: 0
            to: 360
            duration: root.geo.spinner.period
            loops: Animation.Infinite
            easing.type: Easing.Linear
            running: spinner.visible
        }
    }

    // An on/off switch: shows the state it is given; a click asks for the opposite.
    component Toggle: Rectangle {
        id: toggle
        property bool on
        property bool small
        signal clicked
        readonly property var g: root.geo.toggle[(small ? "small" : "normal") + (on ? "On" : "Off")]

        implicitWidth: g.width
        implicitHeight: g.height
        Layout.minimumWidth: g.width
        Layout.maximumWidth: g.width
        Layout.minimumHeight: g.height
        Layout.maximumHeight: g.height
        radius: height / 2
        color: root.pal[g.track]

        // The knob's soft shadow, as discs under it.
        Repeater {
            model: toggle.g.shadows
            Rectangle {
                required property var modelData
                readonly property real side: toggle.g.knob + 2 * modelData.spread + modelData.blur
                x: toggle.g.knobX + (toggle.g.knob - side) / 2
                y: toggle.g.knobY + (toggle.g.knob - side) / 2 + modelData.offsetY
                width: side
                height: side
                radius: side / 2
                color: Qt.rgba(0, 0, 0, modelData.alpha)
            }
        }

        Rectangle {
            objectName: "knob"
            x: toggle.g.knobX
            y: toggle.g.knobY
            width: toggle.g.knob
            height: toggle.g.knob
            radius: width / 2
            color: root.pal[toggle.g.knobColor]
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: toggle.clicked()
        }
    }

    // A labelled value with its copy button.
    component CopyRow: RowLayout {
        id: copyRow
        required property var row
        readonly property var g: root.geo.copyRow
        spacing: g.gap

        Label {
            Layout.preferredWidth: copyRow.g.labelWidth
            Layout.minimumWidth: copyRow.g.labelWidth
            Layout.maximumWidth: copyRow.g.labelWidth
            text: copyRow.row.label
            font.pixelSize: copyRow.g.labelSize
            color: root.pal.secondary
            elide: Text.ElideRight
        }

        Label {
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.minimumWidth: 0
            text: copyRow.row.shown
            font.family: copyRow.g.valueFamily
            font.pixelSize: copyRow.g.valueSize
            elide: Text.ElideMiddle
            maximumLineCount: 1
            clip: true
        }

        Rectangle {
            objectName: copyRow.row.id
            readonly property real side: copyRow.g.icon + 2 * copyRow.g.buttonPadding
            implicitWidth: side
            implicitHeight: side
            Layout.minimumWidth: side
            Layout.maximumWidth: side
            radius: copyRow.g.buttonRadius
            color: copyMouse.containsMouse ? root.pal.control : "transparent"

            Icon {
                anchors.centerIn: parent
                size: copyRow.g.icon
                path: copyRow.row.copied ? "icons/check.svg" : "icons/copy.svg"
                tint: copyRow.row.copied ? root.pal.green : root.pal.secondary
            }

            MouseArea {
                id: copyMouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: root.view.copy(copyRow.row.value)
            }
        }
    }

    // One routing warning with its Fix button: a row of the banners' column, with its margins.
    component Banner: Item {
        id: banner
        required property var item
        readonly property var g: root.geo.banner
        width: parent ? parent.width : 0
        implicitHeight: plate.height + g.marginBottom

        Rectangle {
            id: plate
            x: banner.g.marginHorizontal
            width: parent.width - 2 * banner.g.marginHorizontal
            height: bannerRow.implicitHeight + 2 * banner.g.padding
            radius: banner.g.radius
            color: root.pal.banner

            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.margins: banner.g.padding
                spacing: banner.g.gap

                Icon {
                    size: banner.g.icon
                    path: "icons/alert.svg"
                    tint: root.pal.orange
                }

                Paragraph {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    Layout.minimumWidth: 0
                    text: banner.item.text
                    font.pixelSize: banner.g.textSize
                }

                Rectangle {
                    objectName: banner.item.id
                    implicitWidth: fixLabel.implicitWidth + 2 * banner.g.fixPaddingHorizontal
                    implicitHeight: fixLabel.implicitHeight + 2 * banner.g.fixPaddingVertical
                    Layout.minimumWidth: implicitWidth
                    radius: banner.g.fixRadius
                    color: fixMouse.containsMouse ? root.pal.separator : root.pal.control

                    Label {
                        id: fixLabel
                        anchors.centerIn: parent
                        text: banner.g.fixText
                    }

                    MouseArea {
                        id: fixMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.view.fixRouting()
                    }
                }
            }
        }
    }

    // One known phone: its status, its two local addresses and, with remote access on, its
    // remote address or what it waits for.
    component PhoneCard: Rectangle {
        id: card
        required property var item
        x: root.listInset
        width: ListView.view ? ListView.view.width - 2 * root.listInset : 0
        implicitHeight: cardColumn.implicitHeight + 28
        radius: 12
        color: root.pal.card

        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 14
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Rectangle {
                    implicitWidth: 9
                    implicitHeight: 9
                    Layout.minimumWidth: 9
                    Layout.maximumWidth: 9
                    radius: 4.5
                    color: root.pal[card.item.dot]
                }

                // A long name gives way, cut with "…", so that Forget and the status (fixed at
                // their own widths) always fit; it never grows past its text. Its width is
                // measured apart: a cut text reports the cut width as its own.
                TextMetrics {
                    id: nameWidth
                    font: cardName.font
                    text: cardName.text
                }

                Label {
                    id: cardName
                    objectName: "name"
                    Layout.fillWidth: true
                    Layout.preferredWidth: Math.ceil(nameWidth.advanceWidth)
                    Layout.maximumWidth: Math.ceil(nameWidth.advanceWidth)
                    Layout.minimumWidth: 0
                    text: card.item.name
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }

                Item {
                    objectName: "spacer"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                }

                Label {
                    visible: card.item.forgetId !== ""
                    objectName: card.item.forgetId
                    text: card.item.forgetText
                    font.pixelSize: 10
                    color: root.pal.accent

                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.view.forget(card.item.udid)
                    }
                }

                Label {
                    objectName: "status"
                    text: card.item.status
                    font.pixelSize: 10
                    color: root.pal.secondary
                    maximumLineCount: 1
                }
            }

            CopyRow {
                Layout.fillWidth: true
                row: card.item.http
            }

            CopyRow {
                Layout.fillWidth: true
                row: card.item.socks
            }

            CopyRow {
                visible: card.item.remote.present && card.item.remote.hasAddress
                Layout.fillWidth: true
                row: card.item.remote.address
            }

            RowLayout {
                visible: card.item.remote.present && !card.item.remote.hasAddress
                Layout.fillWidth: true
                spacing: 6

                Label {
                    Layout.preferredWidth: root.geo.copyRow.labelWidth
                    Layout.minimumWidth: root.geo.copyRow.labelWidth
                    text: card.item.remote.label
                    font.pixelSize: 10
                    color: root.pal.secondary
                }

                Spinner {
                    size: 10
                    tint: root.pal.secondary
                }

                Label {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    text: card.item.remote.waiting
                    font.pixelSize: 10
                    color: root.pal.secondary
                    elide: Text.ElideRight
                }
            }

            Paragraph {
                visible: card.item.error !== ""
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                text: card.item.error
                font.pixelSize: 10
                color: root.pal.orange
            }
        }
    }

    // Where a scrolled area stands, in the margin at its right: shown whenever its content does
    // not fit or it stands away from its top, so that no cut content goes unmarked.
    component ScrollMark: Rectangle {
        required property Flickable area
        readonly property real start: Math.max(0, area.visibleArea.yPosition)
        readonly property real end: Math.min(1, area.visibleArea.yPosition + area.visibleArea.heightRatio)
        objectName: "scroll-mark"
        parent: area  // above the content, not moving with it
        visible: area.visibleArea.heightRatio < 0.999 || area.visibleArea.yPosition > 0.001
        x: area.width - (root.listInset + width) / 2
        y: start * area.height
        width: 3
        height: Math.max(width, (end - start) * area.height)
        radius: 1.5
        color: root.pal.secondary
        opacity: 0.5
    }

    component StepRow: RowLayout {
        id: step
        required property var item
        readonly property var g: root.geo.step
        width: parent ? parent.width : 0
        spacing: g.gap

        Rectangle {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: step.g.discTopMargin
            implicitWidth: step.g.disc
            implicitHeight: step.g.disc
            Layout.minimumWidth: step.g.disc
            Layout.maximumWidth: step.g.disc
            radius: width / 2
            color: root.pal[root.view.setup.stepDisc]

            Label {
                anchors.centerIn: parent
                text: step.item.number
                font.pixelSize: step.g.numberSize
                font.weight: step.g.numberWeight
            }
        }

        Paragraph {
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.minimumWidth: 0
            text: step.item.text
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The header: title and summary on the left, remote access on the right.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: root.headerTop
            Layout.bottomMargin: 12
            spacing: 12

            ColumnLayout {
                Layout.alignment: Qt.AlignTop
                spacing: 2

                Label {
                    text: root.view.header.title
                    font.weight: Font.Bold
                }

                Label {
                    text: root.view.header.summary
                    font.pixelSize: 10
                    color: root.pal.secondary
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 0
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignTop
                Layout.maximumWidth: 260
                spacing: 2

                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    spacing: 8

                    Label {
                        text: root.view.header.remoteLabel
                    }

                    Toggle {
                        objectName: "tunnel-switch"
                        on: root.view.header.tunnelOn
                        onClicked: root.view.setTunnel(!on)
                    }
                }

                Label {
                    Layout.alignment: Qt.AlignRight
                    Layout.maximumWidth: 260
                    text: root.view.header.remoteStatus
                    font.pixelSize: 10
                    color: root.pal[root.view.header.remoteStatusColor]
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }

        // Rows that come and go sit in a column of their own, never directly in a layout: a
        // layout pass must never meet the items of a row that was just removed.
        Column {
            objectName: "banners"
            Layout.fillWidth: true

            Repeater {
                model: root.view.banners
                delegate: Banner {}
            }
        }

        Paragraph {
            visible: root.view.hasMessage
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 8
            text: root.view.message
            font.pixelSize: 10
            color: root.pal.secondary
        }

        ListView {
            id: phoneList
            objectName: "phones"
            visible: !root.view.hasSetup
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 0
            bottomMargin: 12
            clip: true
            spacing: 10
            boundsBehavior: Flickable.StopAtBounds
            model: root.view.phones
            delegate: PhoneCard {}

            // Phones that are plugged in but not known yet.
            footer: Item {
                width: phoneList.width
                height: root.view.detectedNote !== "" ? note.implicitHeight + 10 : 0

                RowLayout {
                    id: note
                    visible: root.view.detectedNote !== ""
                    x: root.listInset
                    y: 10
                    width: parent.width - 2 * root.listInset
                    spacing: 6

                    Icon {
                        size: 12
                        path: "icons/phone.svg"
                        tint: root.pal.secondary
                    }

                    Paragraph {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        text: root.view.detectedNote
                        font.pixelSize: 10
                        color: root.pal.secondary
                    }
                }
            }

            // Content that shrank under a scrolled list (the last card forgotten) comes back
            // into view.
            onContentHeightChanged: if (!moving) Qt.callLater(phoneList.returnToBounds)

            ScrollMark {
                area: phoneList
            }
        }

        // The set-up panel, in place of the list while no phone is known: centred while it fits,
        // scrolled when the window leaves it too little room.
        Flickable {
            id: setupPanel
            objectName: "setup"
            visible: root.view.hasSetup
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 0
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            contentWidth: width
            contentHeight: Math.max(height, setupColumn.implicitHeight + setupColumn.bottomPadding)

            ColumnLayout {
                id: setupColumn
                readonly property int bottomPadding: 16
                x: 28
                y: Math.max(0, (setupPanel.height - bottomPadding - implicitHeight) / 2)
                width: setupPanel.width - 2 * x
                spacing: 18

                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    size: 46
                    path: "icons/phone.svg"
                    tint: root.pal.accent
                }

                ColumnLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    spacing: 6

                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: root.view.setup.title
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                    }

                    Paragraph {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.fillWidth: true
                        Layout.maximumWidth: 330
                        horizontalAlignment: Text.AlignHCenter
                        text: root.view.setup.intro
                        color: root.pal.secondary
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: steps.height + 28
                    radius: 12
                    color: root.pal.card

                    Column {
                        id: steps
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 14
                        spacing: 10

                        Repeater {
                            model: root.view.steps
                            delegate: StepRow {}
                        }
                    }
                }

                RowLayout {
                    objectName: "waiting"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8

                    Spinner {
                        visible: root.view.setup.waitingSpinner
                        size: 14
                        tint: root.pal[root.view.setup.waitingColor]
                    }

                    Icon {
                        visible: !root.view.setup.waitingSpinner
                        size: 14
                        path: "icons/info.svg"
                        tint: root.pal[root.view.setup.waitingColor]
                    }

                    Label {
                        text: root.view.setup.waitingText
                        font.pixelSize: 12
                        color: root.pal.secondary
                    }
                }
            }

            ScrollMark {
                area: setupPanel
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: root.pal.separator
        }

        // The footer: the command's installation and the login switch.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 12

            RowLayout {
                visible: root.view.footer.cliInstalled
                spacing: 6

                Icon {
                    size: 13
                    path: "icons/terminal.svg"
                    tint: root.pal.secondary
                }

                Label {
                    text: root.view.footer.commandText
                    font.pixelSize: 10
                    color: root.pal.secondary
                }
            }

            Item {
                visible: !root.view.footer.cliInstalled
                objectName: visible ? "install-cli" : ""
                implicitWidth: installRow.implicitWidth
                implicitHeight: installRow.implicitHeight

                RowLayout {
                    id: installRow
                    anchors.fill: parent
                    spacing: 6

                    Icon {
                        size: 13
                        path: "icons/terminal.svg"
                        tint: root.pal.secondary
                    }

                    Label {
                        text: root.view.footer.commandText
                        font.pixelSize: 10
                        color: installMouse.containsMouse ? root.pal.accent : root.pal.text
                    }
                }

                MouseArea {
                    id: installMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.view.installCli()
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 0
            }

            RowLayout {
                spacing: 8

                Label {
                    text: root.view.footer.loginText
                    font.pixelSize: 10
                }

                Toggle {
                    objectName: "login-switch"
                    small: true
                    on: root.view.footer.openAtLogin
                    onClicked: root.view.setOpenAtLogin(!on)
                }
            }
        }
    }
}
