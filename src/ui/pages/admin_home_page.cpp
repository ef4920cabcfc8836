/*
 * Turns the user and label lists loaded by the base class into maps for QML, and sends the
 * administrator's changes to the server. Each change goes through the base's runAction, which
 * checks the role first and reloads the lists after a success, so nothing here edits m_users or
 * m_labels. The list getters build their maps afresh on each read, and listsChanged tells the view
 * when to read again.
 */
#include "ui/pages/admin_home_page.h"

#include "services/bundles/marketplace_api_service.h"

AdminHomePage::AdminHomePage(QObject *parent) : ApprovalPageBase(QStringLiteral("admin"), true, parent)
{
    // The base constructor starts no load, so the first one begins here. It runs inside this
    // constructor until it first has to wait for the server.
    reload();
}

QString AdminHomePage::title() const
{
    const QString name = userName();
    return name.isEmpty() ? QStringLiteral("Admin") : QStringLiteral("Admin - ") + name;
}

QVariantList AdminHomePage::users() const
{
    QVariantList out;
    for (const auto &u : m_users) {
        QString subtitle = u.email;
        // A teacher with the labels Math and Physics gets two lines, the e-mail and then "Math,
        // Physics"; without labels the e-mail stands alone, with no trailing line break.
        if (!u.teacherSubjectLabels.isEmpty()) {
            QStringList names;
            for (const auto &label : u.teacherSubjectLabels)
                names << label.name;
            subtitle += QLatin1Char('\n') + names.join(QStringLiteral(", "));
        }
        out << QVariantMap{{QStringLiteral("userId"), u.userId},
                           {QStringLiteral("username"), u.username},
                           {QStringLiteral("title"), u.username + QStringLiteral(" (") + u.role + QLatin1Char(')')},
                           {QStringLiteral("subtitle"), subtitle},
                           {QStringLiteral("canDelete"), u.role == QLatin1String("teacher")}};
    }
    return out;
}

QVariantList AdminHomePage::subjectLabels() const
{
    QVariantList out;
    for (const auto &l : m_labels) {
        QVariantList admins;
        QStringList names;
        for (const auto &a : l.subjectAdmins) {
            names << a.username;
            admins << QVariantMap{{QStringLiteral("userId"), a.userId},
                                  {QStringLiteral("username"), a.username},
                                  {QStringLiteral("removeText"), QStringLiteral("Remove ") + a.username}};
        }
        out << QVariantMap{
            {QStringLiteral("labelId"), l.subjectLabelId},
            {QStringLiteral("name"), l.name},
            {QStringLiteral("isActive"), l.isActive},
            {QStringLiteral("heading"), l.name + QStringLiteral(" (") + l.slug + QLatin1Char(')')},
            {QStringLiteral("adminsLine"), names.isEmpty() ? QStringLiteral("No subject admins")
                                                           : QStringLiteral("Subject admins: ") + names.join(QStringLiteral(", "))},
            {QStringLiteral("admins"), admins}};
    }
    return out;
}

void AdminHomePage::deleteTeacher(qint64 userId)
{
    // The id is captured by value because the request goes on after this method has returned.
    runAction([=](MarketplaceApiService &api) -> QCoro::Task<> { co_await api.deleteAdminTeacher(userId); });
}

void AdminHomePage::createSubjectLabel(const QString &name)
{
    // The trimmed text is what gets sent, so "  Math " is created as "Math".
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    runAction([=](MarketplaceApiService &api) -> QCoro::Task<> { co_await api.createAdminSubjectLabel(trimmed); });
}

void AdminHomePage::editSubjectLabel(qint64 labelId, const QString &name, bool isActive)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return;
    runAction([=](MarketplaceApiService &api) -> QCoro::Task<> {
        co_await api.updateAdminSubjectLabel(labelId, trimmed, isActive);
    });
}

QVariantList AdminHomePage::assignCandidates() const
{
    QVariantList out;
    for (const auto &u : m_users)
        if (u.role == QLatin1String("teacher"))
            out << QVariantMap{{QStringLiteral("userId"), u.userId}, {QStringLiteral("username"), u.username}};
    return out;
}

bool AdminHomePage::prepareAssign()
{
    // Asks the same list the dialog offers, so a true result means there is at least one entry to
    // pick.
    if (!assignCandidates().isEmpty())
        return true;
    _showError(QStringLiteral("No active teachers available."));
    return false;
}

void AdminHomePage::assignSubjectAdmin(qint64 labelId, qint64 userId)
{
    runAction([=](MarketplaceApiService &api) -> QCoro::Task<> { co_await api.assignSubjectAdmin(labelId, userId); });
}

void AdminHomePage::removeSubjectAdmin(qint64 labelId, qint64 userId)
{
    runAction([=](MarketplaceApiService &api) -> QCoro::Task<> { co_await api.removeSubjectAdmin(labelId, userId); });
}
