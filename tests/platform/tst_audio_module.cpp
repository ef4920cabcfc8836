/*
 * Checks that Qt Multimedia enters the process only when audio is first needed, and that the
 * player and recorder still answer in an orderly way when their module cannot be loaded. The first
 * test watches the process's memory mappings around the first real request. The others provoke
 * load failures, with no folder or with unusable files, and follow the error text from the loader
 * through the player's signals to dictation's result and log.
 */
#include "db/app_database.h"
#include "platform/audio_module.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_log_repository.h"
#include "support/fake_key_holder.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

namespace {

// Whether Qt Multimedia's library is mapped into this process.
bool multimediaMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    // Aborts instead of returning false, since false would let the checks that the library is
    // absent pass without having looked.
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    return maps.readAll().contains("libQt6Multimedia.so");
}

// The file of the first library mapped whose name starts with `name`.
QString mappedLibrary(const QString &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        // Mappings without a file, such as anonymous memory, have no slash in their line and are
        // skipped.
        if (slash < 0)
            continue;
        const QString path = QString::fromUtf8(line.mid(slash));
        // Matching by prefix lets "libz.so" find a versioned file name such as libz.so.1.
        if (QFileInfo(path).fileName().startsWith(name))
            return path;
    }
    return {};
}

const AudioModule &missingModule()
{
    // An empty folder list makes the load fail at once. The static keeps the result alive, so the
    // returned reference stays valid for every player or recorder that asks through this function.
    static const AudioModule module = loadAudioModule({});
    return module;
}

} // namespace

// The Qt Multimedia player and recorder come from a module loaded on first use.
class TestAudioModule : public QObject {
    Q_OBJECT
private slots:
    // Has to run before anything else in this process loads the real module, as it starts by
    // requiring that the library is not mapped. Qt Test runs the slots in the order declared here.
    void loadsQtMultimediaOnFirstUse();
    void modulesThatCannotBeLoaded_data();
    void modulesThatCannotBeLoaded();
    void playerWithoutTheModule();
    void recordingWithoutTheModule();
};

void TestAudioModule::loadsQtMultimediaOnFirstUse()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the process's mappings from /proc");
#endif
    QVERIFY2(!multimediaMapped(), "this program links Qt Multimedia itself");
    // Creating both objects must not trigger the load; the second mapping check below proves it
    // after volume, stop and state queries as well.
    auto player = createQtAudioPlayer();
    auto recorder = createQtAudioRecorder();
    // Made, given a volume and stopped: nothing is played yet.
    player->setVolume(0.5);
    player->stop();
    QVERIFY(!player->playing());
    QCOMPARE(player->processingState(), AudioProcessingState::Idle);
    // Stopping with no take under way yields no result, and needs no module to say so.
    QCOMPARE(recorder->stop(), std::nullopt);
    QVERIFY(!multimediaMapped());

    // The first question about a take loads the module from the build tree.
    QVERIFY(recorder->isEncoderSupported(QString::fromLatin1(AudioRecorder::kWavEncoder)));
    QVERIFY2(audioModule().loaded(), qPrintable(audioModule().error));
    QVERIFY(multimediaMapped());
    // Shows that the reply depends on the encoder asked for and is not a blanket yes.
    QVERIFY(!recorder->isEncoderSupported(QStringLiteral("mp3")));
}

void TestAudioModule::modulesThatCannotBeLoaded_data()
{
    // The content column picks what the test puts in the folder: empty means no folder is passed
    // at all, and "absent" matches neither branch, so the folder stays empty. The error column is
    // a fragment the message must contain.
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("error");
    QTest::newRow("no folder") << QString() << "no folder to look in";
    QTest::newRow("empty folder") << "absent" << "libbrightlore_audio";
    QTest::newRow("not a library") << "junk" << "libbrightlore_audio";
    QTest::newRow("a library without the entry points") << "other library" << "not Brightlore's audio module";
}

void TestAudioModule::modulesThatCannotBeLoaded()
{
    QFETCH(QString, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList folders;
    if (!content.isEmpty())
        folders << dir.path();
    const QString file = dir.filePath(QStringLiteral("libbrightlore_audio.so"));
    if (content == QLatin1String("junk")) {
        // The file object closes at the end of this block, so the bytes are written out before the
        // loader opens the file.
        QFile junk(file);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, '\x7f'));
    } else if (content == QLatin1String("other library")) {
        // A real shared library by the module's name: zlib, which the core links.
        const QString zlib = mappedLibrary("libz.so");
        QVERIFY2(!zlib.isEmpty(), "zlib is not mapped");
        QVERIFY(QFile::copy(zlib, file));
    }
    // The copied library is a genuine one, so this load gets as far as looking for the entry
    // points, while the junk file already fails as a library.
    const AudioModule module = loadAudioModule(folders);
    QVERIFY(!module.loaded());
    QVERIFY2(module.error.contains(error), qPrintable(module.error));
}

void TestAudioModule::playerWithoutTheModule()
{
    // The function itself is passed, not its result, so the module is asked for when the player
    // needs it.
    auto player = createModuleAudioPlayer(missingModule);
    // The spies are attached before the calls, and the counts are checked without running an event
    // loop, so the failure signals must be emitted during load() and play() themselves.
    QSignalSpy loaded(player.get(), &AudioPlayer::loadFinished);
    QSignalSpy started(player.get(), &AudioPlayer::playStarted);
    player->prepareOutput();
    player->load(QStringLiteral("/nonexistent/answer.mp3"));
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.at(0).at(0).toBool(), false);
    QVERIFY2(loaded.at(0).at(1).toString().startsWith(QStringLiteral("The audio module could not be loaded: ")),
             qPrintable(loaded.at(0).at(1).toString()));
    player->play();
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.at(0).at(0).toBool(), false);
    player->pause();
    player->stop();
    // Pausing and stopping after the failed start must not report a second start.
    QCOMPARE(started.size(), 1);
    QVERIFY(!player->playing());
    QCOMPARE(player->duration(), std::nullopt);
    QCOMPARE(player->processingState(), AudioProcessingState::Idle);
}

void TestAudioModule::recordingWithoutTheModule()
{
    // Dictation reports a failed start, as for a missing microphone, and
    // logs why.
    TempDatabase t;
    SettingsRepository settings{*t.db};
    settings.load();
    // Sends the log into the temporary folder, so the entries read back below come from this test
    // alone.
    t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?"),
                          {t.dir.filePath(QStringLiteral("tts.jsonl"))});
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    ManualTimerSource timers;
    const qint64 student = t.db->createUser("s", "h", "student");
    LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);
    // A session of its own: the takes' folder is shared by every program of the user.
    constexpr qint64 kSession = 914'000'003;
    SttService stt(*storage.service, settings, log, timers, nullptr, createModuleAudioRecorder(missingModule));
    const SttStartResult r = runTask(stt.startRecording(kSession));
    QVERIFY(!r.started);
    QVERIFY(!r.permissionDenied);
    // The caller gets only this short text; the reason, with the loader's own message, goes to the
    // log entry checked below.
    QCOMPARE(r.error, std::optional(QStringLiteral("Recording start failed.")));
    QVERIFY(!stt.isRecording());
    const std::vector<TtsLogEntry> entries = log.loadEntries();
    // The service is one instance for the whole process, so it is cleared before the checks that
    // follow, any of which may return early.
    LogCryptoService::instance().clear();
    QVERIFY(!entries.empty());
    const QString logged = entries.front().message;
    QVERIFY2(logged.startsWith(
                 QStringLiteral("Recording start failed: No audio input device: the audio module could not be loaded: ")),
             qPrintable(logged));
    // The take file made for the start does not stay behind.
    const QStringList takes = QDir(SttService::recordingFolder())
                                  .entryList({QStringLiteral("*_s%1.wav").arg(kSession)}, QDir::Files);
    // The pattern picks this session's files only, here *_s914000003.wav, so takes left in the
    // shared folder by other programs do not disturb the check.
    QCOMPARE(takes, QStringList());
}

QTEST_MAIN(TestAudioModule)
#include "tst_audio_module.moc"
