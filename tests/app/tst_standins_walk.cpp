// Every role, one after another, through the stand-ins that
// scripts/standins.sh starts (the same seeding): a new teacher registers and
// waits for the administrator, uploads a course that waits for the
// administrator too, a student's request reaches her, and once she approves
// it the student's synchronisation installs the course; the student then
// studies it with the provider set up as the printed settings say, dictates
// and listens. Each party runs on a machine of its own, as the real
// application with its own data folder and key store.
#include "app/app.h"
#include "app/app_context.h"
#include "l10n/app_localizations.h"
#include "llm/llm_providers.h"
#include "services/shell/app_services.h"
#include "services/bundles/course_bundle_service.h"
#include "services/tutoring/course_service.h"
#include "services/sync/enrollment_sync_service.h"
#include "services/bundles/marketplace_api_service.h"
#include "services/tutoring/model_list_service.h"
#include "services/shell/secure_storage_service.h"
#include "services/tutoring/session_service.h"
#include "services/sync/session_sync_service.h"
#include "services/bundles/teacher_marketplace_upload_service.h"
#include "services/speech/tts_service.h"
#include "state/auth_controller.h"
#include "state/settings_controller.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_player.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_key_holder.h"
#include "support/hang_limit.h"
#include "support/settings_update.h"
#include "support/standins_seed.h"
#include "support/study_fixture.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"
#include "ui/pages/session/tutor_live_speech.h"
#include "ui/pages/session/tutor_session_page.h"

#include <QElapsedTimer>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

const QString kWalkTranscript = QStringLiteral("Is a convex lens thicker in the middle?");

// One machine of the walk: a data folder and key store of its own, the
// stand-ins as backend, speakers and a microphone that the test drives.
struct WalkMachine {
    QTemporaryDir dir;
    TempSecureStorage storage;
    AppLocalizations l10n;
    FakeAudioPlayerFactory speakers;
    FakeAudioRecorder *microphone = nullptr; // owned by the speech-input service
    std::unique_ptr<BrightloreApp> app;

    explicit WalkMachine(const StandIns &standIns)
    {
        AppServicesOptions options;
        options.databasePath = dir.filePath(QStringLiteral("brightlore.db"));
        options.backendBaseUrl = standIns.backend.baseUrl();
        options.initialAdminPassword = QStringLiteral("admin-pass");
        options.secureStorage = [this] { return std::move(storage.service); };
        options.audioPlayers = speakers.factory();
        options.lastChunkFolder = dir.filePath(QStringLiteral("last"));
        options.audioRecorder = [this] {
            auto made = std::make_unique<FakeAudioRecorder>();
            microphone = made.get();
            return made;
        };
        app = std::make_unique<BrightloreApp>(runTask(AppServices::create(options)), l10n, QLocale(QLocale::English));
        drainEvents();
    }

    AppServices &services() { return app->services(); }
    AuthController &auth() { return *app->auth(); }
    User user() { return *auth().currentUser(); }
    MarketplaceApiService api() { return MarketplaceApiService(services().secureStorage(), services().backendBaseUrl()); }

    // Signs in as the welcome page does: the backend, then the keys.
    void signIn(const QString &name, const QString &password)
    {
        if (!runTask(auth().login(name, password)))
            qFatal("%s cannot sign in: %s", qPrintable(name), qPrintable(auth().lastErrorText()));
        runTask(services().sessionSyncService().prepareForAutoSync(user(), password));
    }
    // One cycle of a home page: enrolments and courses, then sessions.
    void syncCycle(bool forced = false)
    {
        if (forced)
            runTask(services().enrollmentSyncService().forcePullFromServer(user()));
        else
            runTask(services().enrollmentSyncService().syncIfReady(user()));
        runTask(services().sessionSyncService().syncIfReady(user()));
    }
};

void writeWalkFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

std::optional<CourseVersion> walkCourseNamed(AppDatabase &db, qint64 studentId, const QString &subject)
{
    for (const CourseVersion &version : db.getAssignedCoursesForStudent(studentId))
        if (version.subject == subject)
            return version;
    return std::nullopt;
}

} // namespace

class TestStandInsWalk : public QObject {
    Q_OBJECT
private slots:
    void cleanupTestCase();
    void everyRoleThroughTheStandIns();
};

void TestStandInsWalk::cleanupTestCase()
{
    qunsetenv("OPENAI_BASE_URL");
    qunsetenv("OPENAI_MODEL");
}

void TestStandInsWalk::everyRoleThroughTheStandIns()
{
    StandIns::Options options;
    options.transcript = kWalkTranscript;
    options.transcriptionDelay = std::chrono::milliseconds(200);
    StandIns standIns(options);
    // The settings as printed: the provider named by the environment.
    const QString printed = standIns.settingsText();
    QVERIFY(printed.contains(QStringLiteral("export OPENAI_BASE_URL=") + standIns.providerBaseUrl() + QLatin1Char('\n')));
    QVERIFY(printed.contains(QStringLiteral("Env (OPENAI_BASE_URL)")));
    qputenv("OPENAI_BASE_URL", standIns.providerBaseUrl().toUtf8());
    qputenv("OPENAI_MODEL", FakeProviderServer::kTextModel);

    WalkMachine admin(standIns);
    WalkMachine tina(standIns);
    WalkMachine student(standIns); // the last made: the screens below are its

    // A new teacher registers and waits for the administrator.
    TeacherRegistration registration;
    registration.username = QStringLiteral("tina");
    registration.email = QStringLiteral("tina@example.org");
    registration.password = QStringLiteral("tina-pass");
    registration.displayName = QStringLiteral("Ms Tina");
    registration.subjectLabelIds = {1};
    QVERIFY(runTask(tina.auth().registerTeacher(registration)));
    QCOMPARE(tina.user().role, QStringLiteral("teacher_pending"));
    admin.signIn(QStringLiteral("admin"), QStringLiteral("admin-pass"));
    MarketplaceApiService adminApi = admin.api();
    const QList<TeacherRegistrationApprovalRequest> registrations =
        runTask(adminApi.listAdminTeacherRegistrationRequests());
    QCOMPARE(registrations.size(), 1);
    QCOMPARE(registrations[0].displayName, QStringLiteral("Ms Tina"));
    runTask(adminApi.approveAdminTeacherRegistration(registrations[0].requestId));
    runTask(tina.auth().logout());
    tina.signIn(QStringLiteral("tina"), QStringLiteral("tina-pass"));
    QCOMPARE(tina.user().role, QStringLiteral("teacher"));

    // Her first cycle finds none of the other teacher's courses.
    tina.syncCycle();
    MarketplaceApiService tinaApi = tina.api();
    QCOMPARE(runTask(tinaApi.listTeacherCourses()).size(), 0);

    // She loads a course folder and uploads it; it waits for approval.
    const QString folder = tina.dir.filePath(QStringLiteral("Optics"));
    QDir().mkpath(folder);
    writeWalkFile(folder + QStringLiteral("/contents.txt"), "1 Light\n1.1 Lenses\n1.2 Mirrors\n");
    writeWalkFile(folder + QStringLiteral("/1_lecture.txt"), "Light travels in straight lines.\n");
    writeWalkFile(folder + QStringLiteral("/1.1_lecture.txt"), "A convex lens bends light inwards.\n");
    writeWalkFile(folder + QStringLiteral("/1.2_lecture.txt"), "A mirror reflects light.\n");
    const CourseLoadResult loaded =
        tina.services().courseService().loadCourseFromFolder(QStringLiteral("Optics"), std::nullopt, folder, tina.user().id);
    QVERIFY2(loaded.ok, qPrintable(loaded.message));
    TeacherMarketplaceUploadService uploads(tina.services().database(), tinaApi);
    const ResolvedUploadTarget target = runTask(uploads.resolveUploadTarget(QStringLiteral("Optics"), loaded.courseVersion->id, {1}));
    const QString bundle = CourseBundleService().createBundleFromFolder(folder, nlohmann::ordered_json::object());
    const nlohmann::json uploaded = runTask(uploads.uploadBundleAndPublish(bundle, QStringLiteral("Optics"), target));
    QFile::remove(bundle);
    QCOMPARE(uploaded["approval_status"], nlohmann::json("pending"));
    QCOMPARE(uploaded["status"], nlohmann::json("uploaded"));

    // The administrator approves the upload; the course goes public.
    student.signIn(QStringLiteral("student"), QStringLiteral("student-pass"));
    MarketplaceApiService studentApi = student.api();
    const auto catalogued = [&] {
        QStringList subjects;
        for (const CatalogCourse &course : runTask(studentApi.listCourses()))
            subjects << course.subject;
        return subjects;
    };
    QCOMPARE(catalogued(), QStringList{QStringLiteral("Fractions")});
    const QList<CourseUploadApprovalRequest> pending = runTask(adminApi.listAdminCourseUploadRequests());
    QCOMPARE(pending.size(), 1);
    QCOMPARE(pending[0].courseSubject, QStringLiteral("Optics"));
    QCOMPARE(pending[0].teacherName, QStringLiteral("Ms Tina"));
    runTask(adminApi.approveAdminCourseUpload(pending[0].requestId));
    QCOMPARE(catalogued(), (QStringList{QStringLiteral("Fractions"), QStringLiteral("Optics")}));
    QCOMPARE(runTask(tinaApi.listTeacherCourses()).at(0).approvalStatus, QStringLiteral("approved"));

    // The seeded student has the seeded course at the first cycle, and asks
    // to join hers.
    student.syncCycle();
    QVERIFY(walkCourseNamed(student.services().database(), student.user().id, QStringLiteral("Fractions")));
    QVERIFY(!walkCourseNamed(student.services().database(), student.user().id, QStringLiteral("Optics")));
    // Her first session reaches the server, sealed for her and the seeded
    // teacher, whose key the seed published as their first sign-in would.
    const std::optional<CourseVersion> fractions =
        walkCourseNamed(student.services().database(), student.user().id, QStringLiteral("Fractions"));
    student.services().sessionService().createSession(fractions->id, QStringLiteral("1.2"), student.user().id);
    student.services().sessionSyncService().setClock([] { return QDateTime::currentDateTimeUtc().addSecs(61); });
    student.syncCycle();
    QCOMPARE(standIns.backend.syncItems("session").size(), size_t(1));
    runTask(studentApi.createEnrollmentRequest(target.courseId, QStringLiteral("May I join?")));
    const QList<TeacherRequestSummary> requests = runTask(tinaApi.listTeacherRequests());
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].studentUsername, QStringLiteral("student"));
    QCOMPARE(requests[0].message, QStringLiteral("May I join?"));
    runTask(tinaApi.approveRequest(requests[0].requestId));
    QVERIFY(runTask(tinaApi.listTeacherRequests()).isEmpty());

    // "Take Server Copy" (the next cycle would do the same) installs it.
    student.syncCycle(true);
    const std::optional<CourseVersion> optics =
        walkCourseNamed(student.services().database(), student.user().id, QStringLiteral("Optics"));
    QVERIFY(optics);
    const std::optional<CourseNode> lenses = student.services().database().getCourseNodeByKey(optics->id, QStringLiteral("1.1"));
    QVERIFY(lenses);

    // The provider as the printed settings leave it on a first start, and
    // "Test API key" fills in its speech models.
    SettingsController &settings = *student.app->settings();
    QCOMPARE(settings.settings()->providerId, std::optional<QString>(QStringLiteral("env")));
    QCOMPARE(settings.settings()->baseUrl, standIns.providerBaseUrl());
    const std::optional<LlmProvider> env = LlmProviders::findById(LlmProviders::defaultProviders(
        standIns.providerBaseUrl(), QString::fromLatin1(FakeProviderServer::kTextModel)), QStringLiteral("env"));
    QVERIFY(env);
    QCOMPARE(env->name, QStringLiteral("Env (OPENAI_BASE_URL)"));
    const ModelListResult listed =
        runTask(ModelListService().fetchModels(QStringLiteral("any-key"), standIns.providerBaseUrl(), *env));
    QVERIFY2(!listed.error, qPrintable(listed.error.value_or(QString())));
    const ApiModelLists models = ModelListService::splitModels(standIns.providerBaseUrl(), listed.models, env->id);
    QCOMPARE(models.textModels, QStringList{QString::fromLatin1(FakeProviderServer::kTextModel)});
    QCOMPARE(models.ttsModels, QStringList{QString::fromLatin1(FakeProviderServer::kSpeechModel)});
    QCOMPARE(models.sttModels, QStringList{QString::fromLatin1(FakeProviderServer::kTranscriptionModel)});
    runTask(student.services().secureStorage().writeApiKeyForBaseUrl(standIns.providerBaseUrl(), QStringLiteral("any-key")));
    SettingsUpdate update = updateFrom(*settings.settings());
    update.ttsModel = models.ttsModels.first();
    update.sttModel = models.sttModels.first();
    update.ttsInitialDelayMs = 0;
    update.ttsAudioPath = student.dir.filePath(QStringLiteral("audio"));
    update.logDirectory = student.dir.filePath(QStringLiteral("logs"));
    settings.update(update);

    // Studies: the session screen starts the first turn by itself.
    AppContext::set(&student.services(), &student.auth(), &settings, &student.l10n);
    const qint64 session =
        student.services().sessionService().createSession(optics->id, lenses->kpKey, student.user().id);
    auto page = StudyFixture::openSessionScreen(session, *optics, *lenses, false, kHangLimitMs);
    QVERIFY(page->ttsAvailable());
    QVERIFY(page->sttAvailable());
    QTRY_VERIFY_WITH_TIMEOUT(page->autoStarted() && !page->isSending() && page->messages()->rowCount() >= 1,
                             kHangLimitMs);
    const QString firstAnswer = student.services().database().getMessagesForSession(session).back().content;
    QVERIFY2(firstAnswer.contains(QStringLiteral("Step")), qPrintable(firstAnswer));

    // Dictates: held long enough to count, a take with a voice in it.
    student.microphone->wavAtStop =
        AudioFixtures::wav(AudioFixtures::shapedSamples(16000 * 2, 0.5, 0.3), AudioFixtures::WavSpec());
    page->setLiveTtsEnabled(true);
    page->sttPointerDown();
    QTRY_VERIFY_WITH_TIMEOUT(page->sttRecording(), kHangLimitMs);
    QElapsedTimer held;
    held.start();
    spinUntil([&] { return held.elapsed() >= 600; });
    page->sttPointerUp(QPointF(10, 10), QRectF(100, 100, 44, 44));
    QTRY_VERIFY_WITH_TIMEOUT(!page->micBusy(), kHangLimitMs);
    QCOMPARE(page->inputText(), kWalkTranscript);
    QCOMPARE(standIns.provider.transcriptionUploads().back().model,
             QString::fromLatin1(FakeProviderServer::kTranscriptionModel));

    // Listens: the answer to it is spoken, chunk by chunk, as it comes.
    page->pressSend();
    FakeAudioPlayer *speaker = nullptr;
    int played = 0;
    QString lastPlayed;
    spinUntil([&] {
        speaker = student.speakers.primary();
        if (speaker && speaker->playing() && speaker->loadedPath() != lastPlayed) {
            lastPlayed = speaker->loadedPath();
            speaker->advanceTo(100);
            speaker->complete();
            ++played;
        }
        return !page->isSending() && page->liveSpeech().finalWriteDone() && !page->liveSpeech().ttsPlaying()
            && !page->liveSpeech().ttsChunkInFlight();
    });
    QVERIFY(played >= 1);
    const std::vector<ChatMessage> messages = student.services().database().getMessagesForSession(session);
    QCOMPARE(messages.at(messages.size() - 2).content, kWalkTranscript);
    // Every chunk as a real MP3 about as long as its text, kept as the
    // answer's audio.
    std::chrono::milliseconds spoken{0};
    int speechCalls = 0;
    for (const FakeProviderServer::Request &request : standIns.provider.requests()) {
        if (!request.path.endsWith(QLatin1String("/audio/speech")))
            continue;
        const auto body = nlohmann::json::parse(request.body.toStdString());
        QCOMPARE(body["model"], nlohmann::json(FakeProviderServer::kSpeechModel));
        spoken += FakeProviderServer::speechLength(QString::fromStdString(body["input"].get<std::string>()));
        ++speechCalls;
    }
    QCOMPARE(speechCalls, played);
    QFile audio(TtsService::buildMessageAudioPath(update.ttsAudioPath, messages.back().id));
    QVERIFY2(audio.open(QIODevice::ReadOnly), qPrintable(audio.fileName()));
    const QByteArray mp3 = audio.readAll();
    QVERIFY(mp3.startsWith(QByteArray("\xff\xfb", 2)) || mp3.startsWith("ID3"));
    // 128 kbit/s: 16 bytes a millisecond; per chunk the encoder adds its
    // Info frame and pads the last (some three frames of 26 ms).
    const double heardMs = mp3.size() / 16.0;
    QVERIFY2(std::abs(heardMs - double(spoken.count())) <= 80.0 * speechCalls,
             qPrintable(QStringLiteral("%1 ms of audio for %2 ms of text").arg(heardMs).arg(spoken.count())));

    // The session reaches the course's teacher at the next minute's cycle:
    // an upload the stand-in takes only from a student enrolled in the course.
    student.services().sessionSyncService().setClock(
        [] { return QDateTime::currentDateTimeUtc().addSecs(122); });
    student.syncCycle();
    const auto stored = standIns.backend.syncItems("session");
    QVERIFY(std::any_of(stored.begin(), stored.end(), [&](const auto &item) {
        return item.value("course_id", qint64(0)) == target.courseId;
    }));
    page.reset();
    AppContext::clear();

    // The seeded teacher's first sign-in here opens the key the seed
    // published with their password, and keeps it.
    const auto published = standIns.backend.keyRecord(standIns.teacherId);
    QVERIFY(published);
    WalkMachine teacher(standIns);
    teacher.signIn(QStringLiteral("teacher"), QStringLiteral("teacher-pass"));
    QCOMPARE(standIns.backend.keyRecord(standIns.teacherId)->value("public_key", std::string()),
             published->value("public_key", std::string()));
}

QTEST_MAIN(TestStandInsWalk)
#include "tst_standins_walk.moc"
