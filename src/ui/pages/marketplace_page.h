#pragma once

#include "db/app_database.h"
#include "services/bundles/marketplace_records.h"
#include "services/bundles/prompt_bundle_metadata.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QSet>
#include <QVariant>
#include <QVariantList>

#include <memory>

class AppServices;
class AuthController;
class MarketplaceApiService;
class MarketplaceCatalog;

// The answer of one announced dialog. It lives as long as the request that
// waits for it, so closing the page still ends the wait.
class MarketplaceDialogReply : public QObject {
    Q_OBJECT
public:
    QVariant answer;
    bool done = false;
    void finish(const QVariant &value)
    {
        if (done)
            return;
        answer = value;
        done = true;
        emit answered();
    }
signals:
    void answered();
};

// The marketplace: the catalogue (its filters, pages and tiles live in the
// catalog model), the load, a student's enrolment and quit requests, the
// course download and the persistent message card.
//
// The two request dialogs are announced through dialogKind ("enroll",
// "quit") with dialogTitle and answered with answerDialog: the typed text to
// send, anything else (undefined) sends nothing.
class MarketplacePage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MarketplacePageController)
    Q_PROPERTY(MarketplaceCatalog *catalog READ catalog CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY loadStateChanged)
    Q_PROPERTY(QString loadError READ loadError NOTIFY loadStateChanged)
    Q_PROPERTY(QString loadErrorText READ loadErrorText NOTIFY loadStateChanged)
    Q_PROPERTY(bool isStudent READ isStudent NOTIFY loadStateChanged)
    Q_PROPERTY(QString persistentMessage READ persistentMessage NOTIFY persistentMessageChanged)
    Q_PROPERTY(bool persistentMessageIsError READ persistentMessageIsError NOTIFY persistentMessageChanged)
    Q_PROPERTY(QVariantList downloadingCourseIds READ downloadingCourseIds NOTIFY downloadingChanged)
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
public:
    // Services and the signed-in user from the running app.
    explicit MarketplacePage(QObject *parent = nullptr);
    // The same over given objects (tests, and pages that hold their own).
    MarketplacePage(AppServices *services, AuthController *auth, QObject *parent = nullptr);
    ~MarketplacePage() override;

    MarketplaceCatalog *catalog() const { return m_catalog; }
    bool loading() const { return m_loading; }
    QString loadError() const { return m_loadError; }
    // The error view's whole text (what "Copy" copies).
    QString loadErrorText() const;
    bool isStudent() const;
    QString persistentMessage() const { return m_message; }
    bool persistentMessageIsError() const { return m_messageIsError; }
    QVariantList downloadingCourseIds() const;
    Q_INVOKABLE bool isDownloading(qint64 courseId) const;
    QString dialogKind() const { return m_dialogKind; }
    QString dialogTitle() const { return m_dialogTitle; }

    // Actions of the screen; each runs to its end on its own.
    Q_INVOKABLE void reload();
    // Fetches only a student's requests and enrolments and updates the tiles
    // in place: the page, filters and catalogue stay (coming back to the window).
    Q_INVOKABLE void refreshEnrollmentState();
    Q_INVOKABLE void requestEnrollment(qint64 courseId);
    Q_INVOKABLE void requestQuit(qint64 courseId);
    Q_INVOKABLE void download(qint64 courseId);
    Q_INVOKABLE void answerDialog(const QVariant &value);
    Q_INVOKABLE void clearMessage() { _setPersistentMessage(QString(), false); }
    Q_INVOKABLE void copyMessage() { copyText(m_message); }
    Q_INVOKABLE void copyLoadError() { copyText(loadErrorText()); }

    QCoro::Task<> _load();
    QCoro::Task<> _refreshEnrollmentState();
    QCoro::Task<> _requestEnrollment(CatalogCourse course);
    QCoro::Task<> _requestQuitCourse(EnrollmentSummary enrollment);

    // Filled by the page's load; tests may set them directly.
    void _setEnrollments(const QList<EnrollmentSummary> &enrollments);
    const QHash<qint64, EnrollmentSummary> &_enrollmentsByCourseId() const;

    void _setPersistentMessage(const QString &text, bool isError = false);

    // Installs the latest bundle of an enrolled course and applies its prompt
    // metadata; every outcome ends in the persistent message.
    QCoro::Task<> _downloadBundle(CatalogCourse course);

    static QCoro::Task<PromptMetadataApplyResult> _applyPromptMetadata(qint64 bundleVersionId, CourseVersion course,
                                                                 nlohmann::ordered_json metadata,
                                                                 qint64 remoteCourseId, AppServices &services,
                                                                 User user);

signals:
    void loadStateChanged();
    void persistentMessageChanged();
    void downloadingChanged();
    void dialogChanged();

private:
    static QString text(const char *key);
    // The signed-in user when that user is a student; student-only actions
    // ask this at the moment they act.
    std::optional<User> _student() const;
    QCoro::Task<QVariant> _askDialog(QString kind, QString title);
    void _runGuarded(QCoro::Task<> task);
    void copyText(const QString &text);
    // Requests and enrolments keyed by the de-duplicated course that stands
    // for theirs.
    static void placeOnKeptCourses(const QList<CatalogCourse> &catalog, const QList<CatalogCourse> &kept,
                                   const QList<EnrollmentSummary> &enrollmentList,
                                   const QList<EnrollmentRequestSummary> &requestList,
                                   QHash<qint64, EnrollmentRequestSummary> &requests,
                                   QHash<qint64, EnrollmentSummary> &enrollments, QSet<qint64> &enrolled);
    // Clears a sent-request message the newest state has overtaken.
    void _dropStaleMessage();
    bool _shown() const { return !m_disposed; }

    AppServices *m_services = nullptr;
    QPointer<AuthController> m_auth;
    std::shared_ptr<MarketplaceApiService> m_api;
    MarketplaceCatalog *m_catalog = nullptr;

    bool m_loading = true;
    QString m_loadError;
    quint64 m_loadGeneration = 0;

    QString m_message;
    bool m_messageIsError = false;
    // What a success message speaks of: the course of an enrolment request,
    // or the enrolment of a quit request.
    enum class MessageAbout { Nothing, Request, Quit };
    MessageAbout m_messageAbout = MessageAbout::Nothing;
    qint64 m_messageSubject = 0;
    // The last load's whole catalogue (a student's), before de-duplication.
    QList<CatalogCourse> m_wholeCatalog;

    QString m_dialogKind;
    QString m_dialogTitle;
    std::shared_ptr<MarketplaceDialogReply> m_dialogReply;
    bool m_disposed = false;
};
