#pragma once

#include "services/bundles/marketplace_records.h"
#include "ui/pages/signed_in_page.h"

#include <QCoro/QCoroTask>
#include <QQmlEngine>
#include <QVariant>

#include <memory>

class AppServices;
class MarketplaceApiService;

// The open enrolment and quit requests of the teacher's courses, each
// approved or rejected on the backend. Reads and writes no database row.
// Only a signed-in "teacher" sends anything. The lists are read again, in
// place, at the end of each synchronisation cycle and when asked (the window
// coming back to the user).
class TeacherEnrollmentRequestsPage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(TeacherEnrollmentRequestsPageController)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY stateChanged)
    Q_PROPERTY(QString errorViewText READ errorViewText NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY stateChanged)
    Q_PROPERTY(QVariantList requests READ requests NOTIFY stateChanged)
    Q_PROPERTY(QVariantList quitRequests READ quitRequests NOTIFY stateChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY stateChanged)
public:
    static inline const QString kNotAvailable = QStringLiteral("Not available for this account.");

    // Its own client over the running app's key store; the first load starts at once.
    explicit TeacherEnrollmentRequestsPage(QObject *parent = nullptr);
    ~TeacherEnrollmentRequestsPage() override;

    bool loading() const { return m_loading; }
    // A quiet re-read is under way: the page keeps showing what it has.
    bool refreshing() const { return m_refreshing; }
    QString loadError() const { return m_loadError; }
    // What the error view shows for the failed load.
    QString errorViewText() const;
    QString message() const { return m_message; }
    bool messageIsError() const { return m_messageIsError; }
    // {requestId, title, subtitle} per request, in the server's order.
    QVariantList requests() const;
    QVariantList quitRequests() const;
    bool empty() const { return m_requests.isEmpty() && m_quitRequests.isEmpty(); }

    Q_INVOKABLE void reload() { (void)_load(); }
    // Reads both lists again without the spinner; when they come back as
    // they were, nothing on the page changes (tiles, focus, scroll place).
    // Nothing is sent while a load or another re-read is under way.
    Q_INVOKABLE void refresh() { (void)_refresh(); }
    Q_INVOKABLE void resolveRequest(qint64 requestId, bool approve) { (void)_resolveRequest(requestId, approve); }
    Q_INVOKABLE void resolveQuitRequest(qint64 requestId, bool approve)
    {
        (void)_resolveQuitRequest(requestId, approve);
    }
    Q_INVOKABLE void clearMessage() { _setPersistentMessage({}, false); }

    QCoro::Task<> _load();
    QCoro::Task<> _refresh();
    QCoro::Task<> _resolveRequest(qint64 requestId, bool approve);
    QCoro::Task<> _resolveQuitRequest(qint64 requestId, bool approve);
    void _setPersistentMessage(const QString &text, bool isError);

signals:
    void stateChanged();
    void refreshingChanged();

private:
    bool mayAct() const;
    MarketplaceApiService *api();
    QString text(const char *key) const;
    QCoro::Task<> resolve(bool quit, qint64 requestId, bool approve);

    std::shared_ptr<MarketplaceApiService> m_api;
    bool m_loading = true;
    QString m_loadError;
    bool m_refused = false;
    QString m_message;
    bool m_messageIsError = false;
    QList<TeacherRequestSummary> m_requests;
    QList<TeacherQuitRequestSummary> m_quitRequests;
    quint64 m_loadGeneration = 0;
    int m_loadsRunning = 0;
    bool m_refreshing = false;
    bool m_disposed = false;
};
