#pragma once

#include "ui/pages/signed_in_page.h"

#include <QCoro/QCoroTask>
#include <QQmlEngine>

#include <chrono>
#include <memory>

class MarketplaceApiService;
class TimerHandle;
class TimerSource;

// What a teacher sees while the account waits for approval or after it was
// rejected. English only. An approval given meanwhile is learnt without a new
// sign-in: every minute, and whenever the window becomes active, the page asks
// the backend for the teacher's course list, which it answers only to an
// approved teacher; then the account takes the role "teacher" and the role
// gate moves on to the teacher's home.
class TeacherPendingPage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(TeacherPendingPageController)
    Q_PROPERTY(QString role READ role WRITE setRole NOTIFY roleChanged)
    Q_PROPERTY(QString title READ title NOTIFY roleChanged)
    Q_PROPERTY(QString greeting READ greeting NOTIFY textsChanged)
    Q_PROPERTY(QString explanation READ explanation NOTIFY roleChanged)
public:
    // As often as the home pages' synchronisation cycle.
    static constexpr std::chrono::seconds kCheckInterval{60};

    explicit TeacherPendingPage(QObject *parent = nullptr);
    TeacherPendingPage(TimerSource &timers, QObject *parent = nullptr);
    ~TeacherPendingPage() override;

    QString role() const { return m_role; }
    void setRole(const QString &role);

    bool isRejected() const { return m_role == QLatin1String("teacher_rejected"); }
    QString title() const;
    QString greeting() const;
    QString explanation() const;

    // Starts the periodic check; the page calls it once it is shown.
    Q_INVOKABLE void start();
    // One check now, unless one is under way (window activation calls it).
    Q_INVOKABLE void checkApproval();
    // The check itself; true when the approval was found.
    QCoro::Task<bool> _checkApproval();

signals:
    void roleChanged();
    void textsChanged();
    // A check's answer was taken in (approved or not; a failure is "not").
    void approvalChecked(bool approved);

private:
    TimerSource &m_timers;
    std::unique_ptr<TimerHandle> m_timer;
    std::shared_ptr<MarketplaceApiService> m_api;
    QString m_role;
    bool m_checking = false;
};
