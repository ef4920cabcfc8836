#pragma once

#include "state/auth_controller.h"
#include "ui/pages/signed_in_page.h"
#include "services/prompt_bundle_metadata.h"

#include <QQmlEngine>

// The home page of a signed-in teacher: the user's name and sign-out.
class TeacherHomePage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(TeacherHomePageController)
    Q_PROPERTY(qint64 userId READ userId NOTIFY userChanged)
public:
    explicit TeacherHomePage(QObject *parent = nullptr) : SignedInPage(parent) {}

    // The signed-in teacher's local id, which the teacher's pages are opened with.
    qint64 userId() const { return m_auth && m_auth->currentUser() ? m_auth->currentUser()->id : 0; }

    // The prompt metadata a bundle of `course` carries (the upload and the
    // teacher course synchronisation hand it to the bundle builder).
    static nlohmann::ordered_json _buildPromptBundleMetadata(AppDatabase &db, const CourseVersion &course,
                                                             qint64 remoteCourseId, const User &teacher);
    static nlohmann::ordered_json _profileToJson(const StudentPromptProfile &profile, const QString &scope,
                                                 std::optional<qint64> studentRemoteUserId = std::nullopt,
                                                 std::optional<QString> studentUsername = std::nullopt);
};
