#pragma once

#include "app/app.h"
#include "services/shell/app_services.h"

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include <functional>
#include <memory>

class AppLocalizations;
class BrightloreApp;
class QQuickWindow;

// One start of the screens: builds the services once, then shows a spinner,
// the start-up failure or the application.
class AppBootstrap : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the restart host.")
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY statusChanged)
    Q_PROPERTY(BrightloreApp *app READ app NOTIFY statusChanged)
    // A database that cannot be used: its file, what may be done about it.
    Q_PROPERTY(bool recoveryOffered READ recoveryOffered NOTIFY statusChanged)
    Q_PROPERTY(QString databasePath READ databasePath NOTIFY statusChanged)
    Q_PROPERTY(QString previousPath READ previousPath NOTIFY statusChanged)
    // The file itself is at fault (damaged, not a database, a newer version):
    // restoring or setting it aside helps. Otherwise only trying again does.
    Q_PROPERTY(bool fileAtFault READ fileAtFault NOTIFY statusChanged)
    // Why the last way out failed, empty when none did.
    Q_PROPERTY(QString recoveryError READ recoveryError NOTIFY statusChanged)
    // The running application found part of its database damaged: the same
    // ways out are offered over it (status stays Running).
    Q_PROPERTY(bool damagedWhileRunning READ damagedWhileRunning NOTIFY statusChanged)
public:
    enum Status { Starting, Failed, Running };
    Q_ENUM(Status)

    using ServicesFactory = std::function<QCoro::Task<std::unique_ptr<AppServices>>()>;

    AppBootstrap(ServicesFactory factory, AppLocalizations &l10n, QObject *parent = nullptr);
    ~AppBootstrap() override;

    // Starts building the services; a second call does nothing.
    void start();

    Status status() const { return m_status; }
    // "Failed to start app: " and the error, English only (the text table is
    // not in use before the services exist).
    QString errorText() const { return m_errorText; }
    BrightloreApp *app() const { return m_app.get(); }

    bool recoveryOffered() const { return !m_databasePath.isEmpty(); }
    QString databasePath() const { return m_databasePath; }
    QString previousPath() const;
    bool fileAtFault() const { return m_fileAtFault; }
    QString recoveryError() const { return m_recoveryError; }
    bool damagedWhileRunning() const { return m_damagedWhileRunning; }

    // The ways out of an unusable database; each restarts on success (the
    // file in the way is set aside, never deleted).
    Q_INVOKABLE void restorePrevious();
    Q_INVOKABLE void restoreBackup(const QUrl &file);
    Q_INVOKABLE void startFresh();
    Q_INVOKABLE void retry();

signals:
    void statusChanged();
    // Damage met again while running: the window offers the ways out again.
    void damagedAgain();

private:
    QCoro::Task<> run();
    void recover(const std::function<void()> &step);
    void onDamagedWhileRunning();
    // While running, the database is closed before its file is moved.
    void closeRunningDatabase();

    ServicesFactory m_factory;
    AppLocalizations &m_l10n;
    bool m_started = false;
    Status m_status = Starting;
    QString m_errorText;
    QString m_databasePath;
    bool m_fileAtFault = false;
    QString m_recoveryError;
    bool m_damagedWhileRunning = false;
    std::unique_ptr<BrightloreApp> m_app;
};

// Outermost holder of the screens for the life of the process: holds the
// current AppBootstrap and, on RestartWidget::restartApp, drops it with
// everything below and starts a new one.
class RestartHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by main.")
    Q_PROPERTY(AppBootstrap *bootstrap READ bootstrap NOTIFY bootstrapChanged)
public:
    // Installs itself as the restart handler.
    RestartHost(AppBootstrap::ServicesFactory factory, AppLocalizations &l10n, QObject *parent = nullptr);
    ~RestartHost() override;

    AppBootstrap *bootstrap() const { return m_bootstrap; }
    int generation() const { return m_generation; }

    void start();
    // Starts once `window` has painted a frame: the services are built on
    // this thread and hold it, so the spinner is put on screen first.
    void startAfterFirstFrame(QQuickWindow *window);
    // The start of the process: the services are asked for before `show`
    // puts the window on screen, so that when they need no wait its first
    // frame is the welcome page; while they wait the spinner shows. A first
    // start (a new database, the administrator's password hash) holds this
    // thread for a while and shows the spinner before it begins. Returns
    // whether the window opens on the spinner.
    bool startAndShow(QQuickWindow *window, bool firstStart, const std::function<void()> &show);
    void restart();

signals:
    void bootstrapChanged();

private:
    AppBootstrap::ServicesFactory m_factory;
    AppLocalizations &m_l10n;
    QPointer<AppBootstrap> m_bootstrap;
    int m_generation = 0;
};
