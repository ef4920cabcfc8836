#pragma once

#include "ui/pages/approval_page_base.h"

#include <QQmlEngine>

// A subject admin's approvals: the teacher registrations and course uploads
// the backend routes to the signed-in teacher's labels. English only.
class SubjectAdminPage : public ApprovalPageBase {
    Q_OBJECT
    QML_NAMED_ELEMENT(SubjectAdminPageController)
public:
    explicit SubjectAdminPage(QObject *parent = nullptr) : ApprovalPageBase(QStringLiteral("teacher"), false, parent)
    {
        reload();
    }
};
