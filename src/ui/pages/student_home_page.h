#pragma once

#include "db/tables.h"
#include "db/watch.h"
#include "services/bundles/marketplace_records.h"
#include "ui/pages/signed_in_page.h"
#include "ui/pages/sync_cycle_schedule.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSet>
#include <QVariant>

#include <chrono>
#include <memory>
#include <vector>

class AppLocalizations;
class AppServices;

class MarketplaceApiService;
class RecordListModel;
class TimerSource;

// The home page of a signed-in student: the assigned courses with their
// progress, the enrolment state on the backend with quit requests, the sync
// cycle (first under the overlay, then every minute) and "Take Server Copy".
//
// Dialogs the page waits on are announced through dialogKind ("quit",
// "serverCopy") and answered with answerDialog: the reason text for the quit
// dialog, true for the server copy; anything else is a "no".
class StudentHomePage : public SignedInPage {
    Q_OBJECT
    QML_NAMED_ELEMENT(StudentHomePageController)
    Q_PROPERTY(AppLocalizations *l10n READ l10n CONSTANT)
    Q_PROPERTY(RecordListModel *courses READ courses CONSTANT)
    Q_PROPERTY(bool cycleRunning READ cycleRunning NOTIFY stateChanged)
    Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY stateChanged)
    Q_PROPERTY(QString overlayText READ overlayText NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY stateChanged)
    Q_PROPERTY(QString dialogKind READ dialogKind NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY dialogChanged)
    Q_PROPERTY(QString dialogText READ dialogText NOTIFY dialogChanged)
public:
    static constexpr std::chrono::seconds kSyncInterval{60};

    explicit StudentHomePage(QObject *parent = nullptr);
    StudentHomePage(TimerSource &timers, QObject *parent = nullptr);
    ~StudentHomePage() override;

    AppLocalizations *l10n() const;
    RecordListModel *courses() const { return m_courses; }
    bool cycleRunning() const { return m_cycleRunning; }
    bool overlayVisible() const { return m_overlayVisible; }
    QString overlayText() const { return m_overlayText; }
    QString message() const { return m_message; }
    bool messageIsError() const { return m_messageIsError; }
    QString dialogKind() const { return m_dialogKind; }
    QString dialogTitle() const { return m_dialogTitle; }
    // The question of the open dialog when it is not the dialog's own text
    // (the server copy naming what exists only here); else empty.
    QString dialogText() const { return m_dialogText; }

    // Called once the page's first frame is on screen: the first cycle, then
    // the periodic timer.
    Q_INVOKABLE void start();
    // Runs start() once the window showing `item` has drawn a frame.
    Q_INVOKABLE void startAfterFirstFrame(QQuickItem *item);
    Q_INVOKABLE void clearMessage() { _setPersistentMessage({}); }
    Q_INVOKABLE void takeServerCopy();
    Q_INVOKABLE void requestQuit(qint64 courseVersionId);
    Q_INVOKABLE void openCourse(qint64 courseVersionId);
    Q_INVOKABLE void answerDialog(const QVariant &value);

    QCoro::Task<> startCycles();
    QCoro::Task<> _startSync();
    void _startAutoSync();
    QCoro::Task<> _runSyncCycle(bool showOverlay);
    QCoro::Task<> _refreshRemoteEnrollmentState();
    QCoro::Task<> _requestQuitCourse(CourseVersion course);
    QCoro::Task<> _takeServerCopy();

    // Leaf knowledge points of an outline: parsed ids that are no
    // placeholders and have no children; none when the outline does not parse.
    static QSet<QString> _computeLeafIds(const QString &outline);
    static int _calculateProgressPercent(const std::vector<ProgressEntry> &rows, const QSet<QString> &leafIds);
    static QString _displayCourseName(const QString &name);
    QString _syncFailureText(const QString &failure) const;

signals:
    void stateChanged();
    void dialogChanged();
    void dialogAnswered();

private:
    struct Tile {
        CourseVersion course;
        QSet<QString> leafIds;
        std::vector<ProgressEntry> progress;
        Subscription progressWatch;
    };

    void _watchCourses();
    void _adoptCourses(const std::vector<CourseVersion> &courses);
    static bool _openable(const Tile &tile);
    void _rebuildRows();
    void _setSyncState(const QString &text, bool overlay);
    void _setPersistentMessage(const QString &text, bool isError = true);
    QCoro::Task<QVariant> _askDialog(QString kind, QString title, QString text = {});
    // Saves the open database beside itself before a server copy replaces
    // what it holds; the copy's path, or a failure.
    static QString _saveBeforeServerCopy(AppServices &services);
    std::optional<User> _user() const;
    QString _text(const char *key) const;
    bool _shown() const { return !m_disposed; }
    void _runGuarded(QCoro::Task<> task);

    SyncCycleSchedule m_schedule;
    std::shared_ptr<MarketplaceApiService> m_marketplaceApi;
    RecordListModel *m_courses = nullptr;
    Subscription m_coursesWatch;
    qint64 m_watchedUserId = 0;
    std::vector<std::unique_ptr<Tile>> m_tiles;

    bool m_cycleRunning = false;
    bool m_overlayVisible = false;
    QString m_overlayText;

    QHash<qint64, qint64> m_remoteCourseIdByVersion;
    QHash<qint64, EnrollmentSummary> m_enrollmentByCourse;
    QSet<qint64> m_pendingQuitCourseIds;
    QSet<qint64> m_sendingQuitVersionIds;

    QString m_message;
    bool m_messageIsError = false;
    // The course version a shown "quit request sent" message speaks of.
    qint64 m_messageQuitVersionId = 0;

    QString m_dialogKind;
    QString m_dialogTitle;
    QString m_dialogText;
    QVariant m_dialogAnswer;
    bool m_dialogAnswered = false;
    bool m_disposed = false;
};
