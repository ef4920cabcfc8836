#pragma once

#include "db/tables.h"
#include "services/bundles/marketplace_api_service.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QVariantList>

class AuthController;
class SettingsController;

// State and handlers of the welcome page: sign-in, the two registrations, the
// subject labels of the teacher registration and the language choice.
class WelcomePage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(WelcomePageController)
    // The twelve fields, as typed.
    Q_PROPERTY(QString loginUsername MEMBER m_loginUsername)
    Q_PROPERTY(QString loginPassword MEMBER m_loginPassword)
    Q_PROPERTY(QString teacherUsername MEMBER m_teacherUsername)
    Q_PROPERTY(QString teacherPassword MEMBER m_teacherPassword)
    Q_PROPERTY(QString teacherRecoveryEmail MEMBER m_teacherRecoveryEmail)
    Q_PROPERTY(QString teacherDisplayName MEMBER m_teacherDisplayName)
    Q_PROPERTY(QString teacherBio MEMBER m_teacherBio)
    Q_PROPERTY(QString teacherAvatarUrl MEMBER m_teacherAvatarUrl)
    Q_PROPERTY(QString teacherContact MEMBER m_teacherContact)
    Q_PROPERTY(QString studentUsername MEMBER m_studentUsername)
    Q_PROPERTY(QString studentPassword MEMBER m_studentPassword)
    Q_PROPERTY(QString studentRecoveryEmail MEMBER m_studentRecoveryEmail)
    Q_PROPERTY(bool contactPublic MEMBER m_contactPublic NOTIFY contactPublicChanged)
    Q_PROPERTY(bool busy READ isBusy NOTIFY busyChanged)
    // The request running: "login", "registerStudent", "registerTeacher" or "".
    Q_PROPERTY(QString busyAction READ busyAction NOTIFY busyChanged)
    // Each entry: id, slug, name, selected.
    Q_PROPERTY(QVariantList subjectLabels READ subjectLabelsModel NOTIFY subjectLabelsChanged)
    Q_PROPERTY(QString localeCode READ localeCode NOTIFY localeChanged)
public:
    explicit WelcomePage(QObject *parent = nullptr);

    bool isBusy() const { return !m_busyAction.isEmpty(); }
    QString busyAction() const { return m_busyAction; }
    QVariantList subjectLabelsModel() const;
    QList<SubjectLabelSummary> subjectLabels() const { return m_subjectLabels; }
    QList<qint64> selectedLabelIds() const { return m_selectedLabelIds; }
    // The stored language trimmed: "", "en" or "zh".
    QString localeCode() const;

    // Button and Enter handlers; each ignores a press while a request runs.
    Q_INVOKABLE void login() { handleLogin(); }
    Q_INVOKABLE void registerStudent() { handleRegisterStudent(); }
    Q_INVOKABLE void registerTeacher() { handleRegisterTeacher(); }
    Q_INVOKABLE void loadSubjectLabels() { _loadSubjectLabels(); }
    Q_INVOKABLE void setLabelSelected(qint64 labelId, bool selected);
    // "" stores no language (the system's); "en" or "zh" that language.
    Q_INVOKABLE void chooseLocale(const QString &code);

    QCoro::Task<> handleLogin();
    QCoro::Task<> handleRegisterStudent();
    QCoro::Task<> handleRegisterTeacher();
    QCoro::Task<> _loadSubjectLabels();

signals:
    // Every outcome text the page shows.
    void messageShown(const QString &text);
    void busyChanged();
    void subjectLabelsChanged();
    void contactPublicChanged();
    void localeChanged();

private:
    QString text(const char *key) const;
    // An English service message in the active language, where the table has it.
    static QString localized(const QString &message);
    void _showMessage(const QString &message);
    bool _ensureUsername(const QString &value);
    bool _ensurePassword(const QString &value);
    bool _ensureRecoveryEmail(const QString &value);
    static QCoro::Task<> prepareAutoSync(QPointer<WelcomePage> page, User user, QString password);
    // Shows the failure of a registration, or prepares the new user's sync keys.
    static QCoro::Task<> finishRegistration(QPointer<WelcomePage> self, QPointer<AuthController> auth,
                                            std::optional<User> user, QString password);
    void setBusy(const QString &action);

    QPointer<AuthController> m_auth;
    QPointer<SettingsController> m_settings;

    QString m_loginUsername, m_loginPassword;
    QString m_teacherUsername, m_teacherPassword, m_teacherRecoveryEmail, m_teacherDisplayName;
    QString m_teacherBio, m_teacherAvatarUrl, m_teacherContact;
    QString m_studentUsername, m_studentPassword, m_studentRecoveryEmail;
    bool m_contactPublic = false;
    QString m_busyAction;
    bool m_labelsRequested = false;
    QList<SubjectLabelSummary> m_subjectLabels;
    QList<qint64> m_selectedLabelIds; // in the order of picking
};
