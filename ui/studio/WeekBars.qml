import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Calmora

// Seven days of noise removal, oldest first, today's bar in full colour; one accessible element.
Item {
    id: chart

    property var stats: null
    property real barAreaHeight: 110
    property bool showLabels: true
    readonly property var days: stats ? (stats.today, StudioLogic.weekDays(stats)) : []
    readonly property real peak: StudioLogic.weekPeak(days)
    readonly property real total: StudioLogic.weekTotal(days)

    implicitHeight: barAreaHeight + (showLabels ? 3 + 12 : 0)
    Accessible.role: Accessible.Chart
    Accessible.name: "Noise removal this week: " + StudioLogic.formatSeconds(total)

    RowLayout {
        anchors.fill: parent
        spacing: 5

        Repeater {
            // Seven fixed columns: a statistics tick updates their heights, never re-creates them.
            model: 7
            ColumnLayout {
                id: column
                required property int index
                readonly property var day: chart.days.length > index ? chart.days[index] : null
                readonly property real seconds: day ? day.seconds : 0
                readonly property bool today: day ? day.isToday : false
                objectName: "day" + index
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignBottom
                spacing: 3

                Item {
                    id: area
                    Layout.fillWidth: true
                    Layout.maximumWidth: 30
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredHeight: chart.barAreaHeight
                    Accessible.ignored: true

                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 3
                        radius: 1.5
                        color: Theme.meterTrack
                    }
                    Rectangle {
                        objectName: "bar"
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: StudioLogic.barHeight(column.seconds, chart.peak,
                                                      chart.barAreaHeight)
                        radius: 4
                        color: Theme.brand
                        opacity: column.today ? 1 : 0.4
                    }
                    HoverHandler {
                        id: hover
                    }
                    ToolTip.visible: hover.hovered
                    ToolTip.text: StudioLogic.formatSeconds(column.seconds) + " cleaned"
                    ToolTip.delay: 500
                }
                BrandText {
                    visible: chart.showLabels
                    text: column.day ? column.day.label : ""
                    size: 9
                    weight: column.today ? Font.DemiBold : Font.Normal
                    color: column.today ? Theme.ink : Theme.muted
                    Layout.alignment: Qt.AlignHCenter
                    Accessible.ignored: true
                }
            }
        }
    }
}
