#include "ui/pages/teacher_pending_page.h"

TeacherPendingPage::TeacherPendingPage(QObject *parent) : SignedInPage(parent)
{
    connect(this, &SignedInPage::userChanged, this, &TeacherPendingPage::textsChanged);
    connect(this, &TeacherPendingPage::roleChanged, this, &TeacherPendingPage::textsChanged);
}

void TeacherPendingPage::setRole(const QString &role)
{
    if (role == m_role)
        return;
    m_role = role;
    emit roleChanged();
}

QString TeacherPendingPage::title() const
{
    return isRejected() ? QStringLiteral("Teacher Registration Rejected")
                        : QStringLiteral("Teacher Registration Pending");
}

QString TeacherPendingPage::greeting() const
{
    // Nobody signed in cannot happen behind the role gate; the title stands in.
    const QString name = userName();
    if (name.isNull())
        return title();
    return QStringLiteral("Hello, ") + name;
}

QString TeacherPendingPage::explanation() const
{
    return isRejected()
               ? QStringLiteral("Your teacher account is currently rejected. Ask the admin or a matching subject "
                                "admin to review it again after updating the subject labels.")
               : QStringLiteral("Your teacher account is waiting for approval. Admin or a matching subject admin "
                                "can approve it.");
}
