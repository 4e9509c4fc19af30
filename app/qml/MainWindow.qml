// The main window: the main view over an opaque ground. Its title and sizes are set by the
// application when it opens the window.
import QtQuick
import QtQuick.Window
import LanternQuill

Window {
    id: window
    required property MainViewAdapter view

    color: view.palette.window

    MainView {
        anchors.fill: parent
        view: window.view
    }
}
