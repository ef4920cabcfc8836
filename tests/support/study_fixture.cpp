/*
 * Builds the starting state for study screen tests in layers. signInWithFractionsCourse fixes the
 * course texts and passes them to signInWithCourse, which signs the pupil in, creates a teacher,
 * loads the course in that teacher's name, looks up the studied node and stores the provider key.
 * The two settings builders only return an update, so the caller still has to save it.
 * openSessionScreen comes last, because it needs a session id and the version and node that the
 * earlier steps return.
 */
#include "support/study_fixture.h"

#include "services/shell/app_services.h"
#include "services/tutoring/course_service.h"
#include "services/shell/secure_storage_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/fake_backend_server.h"
#include "support/fake_provider_server.h"
#include "support/settings_update.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "ui/pages/session/tutor_session_page.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace StudyFixture {

void writeFileOrDie(const QString &path, const QByteArray &bytes)
{
    // The destructor flushes and closes the file at the end of this function, before the course
    // loader reads it.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

void signInPupil(FakeBackendServer &server, AuthController &auth)
{
    // The account has to exist on the server before the login asks for it.
    server.addAccount("pupil", "pw", "student");
    if (!runTask(auth.login(QStringLiteral("pupil"), QStringLiteral("pw"))))
        qFatal("login failed");
}

CourseVersion loadMathsCourse(AppServices &services, const QString &root, const QByteArray &contents,
                              const QList<std::pair<QString, QByteArray>> &lectures, qint64 teacherId)
{
    const QString folder = root + QStringLiteral("/Maths");
    // mkpath also creates missing parents and accepts an existing folder. A second call with the
    // same root overwrites files of the same name, but a lecture whose key is not in the new list
    // stays on disk.
    QDir().mkpath(folder);
    writeFileOrDie(folder + QStringLiteral("/contents.txt"), contents);
    // The key "1.1" gives the file "1.1_lecture.txt".
    for (const auto &[key, text] : lectures)
        writeFileOrDie(folder + QStringLiteral("/%1_lecture.txt").arg(key), text);
    const CourseLoadResult loaded =
        services.courseService().loadCourseFromFolder(QStringLiteral("Maths"), std::nullopt, folder, teacherId);
    // courseVersion is dereferenced below, so a failed load has to stop here, with the loader's
    // own message.
    if (!loaded.ok)
        qFatal("course did not load: %s", qPrintable(loaded.message));
    return *loaded.courseVersion;
}

StudentCourse signInWithCourse(FakeBackendServer &server, AuthController &auth, AppServices &services,
                               const QString &courseRoot, const QByteArray &contents,
                               const QList<std::pair<QString, QByteArray>> &lectures, const QString &nodeKey,
                               const QString &providerBaseUrl)
{
    signInPupil(server, auth);
    StudentCourse made;
    // The teacher comes before the course because loading needs the id as the course's owner.
    made.teacherId =
        services.database().createUser(QStringLiteral("teacher"), QStringLiteral("h"), QStringLiteral("teacher"));
    made.version = loadMathsCourse(services, courseRoot, contents, lectures, made.teacherId);
    // Keys are looked up within one course version, so this has to follow the load. nodeKey must
    // name a node of `contents`, as the result is dereferenced directly.
    made.node = *services.database().getCourseNodeByKey(made.version.id, nodeKey);
    storeProviderKey(services, providerBaseUrl);
    return made;
}

StudentCourse signInWithFractionsCourse(FakeBackendServer &server, AuthController &auth, AppServices &services,
                                        const QString &courseRoot, const QString &providerBaseUrl)
{
    // Both the chapter and its leaf get a lecture file, and the leaf "1.1" becomes the returned
    // node.
    return signInWithCourse(server, auth, services, courseRoot, "1 Numbers\n1.1 Fractions\n",
                            {{QStringLiteral("1"), "Numbers lecture"}, {QStringLiteral("1.1"), "Fractions lecture"}},
                            QStringLiteral("1.1"), providerBaseUrl);
}

void storeProviderKey(AppServices &services, const QString &baseUrl)
{
    // The key is filed under the base URL, so tests should give providerSettings the same URL.
    // runTask waits for the write and rethrows its failure.
    runTask(services.secureStorage().writeApiKeyForBaseUrl(baseUrl, QStringLiteral("sk-test")));
}

SettingsUpdate providerSettings(const SettingsController &settings, const QString &baseUrl)
{
    // Fields not set below keep their stored values. The controller must already hold settings,
    // since they are dereferenced here.
    SettingsUpdate u = updateFrom(*settings.settings());
    u.baseUrl = baseUrl;
    u.providerId = QStringLiteral("openai");
    u.model = QStringLiteral("gpt-4.1");
    u.llmMode = QStringLiteral("LIVE_RECORD");
    return u;
}

SettingsUpdate speechSettings(const SettingsController &settings, const QString &baseUrl, const QTemporaryDir &work,
                              int delayMs, int leadMs)
{
    SettingsUpdate u = providerSettings(settings, baseUrl);
    u.ttsModel = QStringLiteral("tts-1");
    u.ttsInitialDelayMs = delayMs;
    u.ttsTextLeadMs = leadMs;
    // Both paths lie inside `work`, which therefore has to outlive whatever writes there.
    u.ttsAudioPath = work.filePath(QStringLiteral("audio"));
    u.logDirectory = work.filePath(QStringLiteral("logs"));
    return u;
}

int speechRequests(const FakeProviderServer &provider)
{
    int n = 0;
    // Matching the end of the path keeps the count independent of any prefix in the base URL.
    for (const FakeProviderServer::Request &r : provider.requests())
        n += r.path.endsWith(QLatin1String("/audio/speech")) ? 1 : 0;
    return n;
}

std::optional<ChatMessage> findMessage(AppDatabase &db, qint64 sessionId, qint64 messageId)
{
    // Only this session is searched, so the id of a message in another session gives nullopt.
    for (const ChatMessage &m : db.getMessagesForSession(sessionId))
        if (m.id == messageId)
            return m;
    return std::nullopt;
}

std::unique_ptr<ChatSessionPage> openSessionScreen(qint64 sessionId, const CourseVersion &version,
                                                   const CourseNode &node, bool live, int limitMs,
                                                   const std::function<void(ChatSessionPage &)> &prepare)
{
    auto page = std::make_unique<ChatSessionPage>();
    // `prepare` runs before the ids are set and initState starts loading, so whatever it connects
    // or replaces is in place for the whole start.
    if (prepare)
        prepare(*page);
    page->setSessionId(sessionId);
    page->setCourseVersion(QVariant::fromValue(version));
    page->setNode(QVariant::fromValue(node));
    page->initState();
    // spinUntil returns quietly at the limit, so a page that is still loading is handed back as it
    // is.
    spinUntil([&] { return !page->isLoading(); }, limitMs);
    if (live)
        page->setLiveTtsEnabled(true);
    return page;
}

} // namespace StudyFixture
