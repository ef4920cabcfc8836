import QtQuick

// The dialogs of a course card's actions: the teacher home places one over
// its whole page and hands it its TeacherCourseActions.
Item {
    id: root
    property var actions: null

    DeleteCourseDialog {
        id: deleteDialog
        actions: root.actions
    }
    SubjectLabelsDialog {
        id: labelsDialog
        actions: root.actions
    }

    Connections {
        target: root.actions
        function onDialogChanged() {
            if (root.actions.dialogKind === "deleteCourse" && !deleteDialog.visible)
                deleteDialog.ask()
            else if (root.actions.dialogKind === "subjectLabels" && !labelsDialog.visible)
                labelsDialog.ask()
        }
    }
}
