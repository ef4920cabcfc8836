/*
 * Checks that a recorded WAV becomes an MP3 named after its message, and what is returned, logged
 * and left on disk when that fails. SaveFixture joins the speech-to-text service to a temporary
 * database, log and folder; a test writes a WAV with take(), runs the save to its end, then looks
 * at the result, the files and the log lines. ffprobe judges the MP3 from outside the program. The
 * converters form a chain: the in-process encoder, then an ffmpeg beside the executable, then one
 * on the search path. The log lines show which links were tried.
 */
#include "db/app_database.h"
#include "services/shell/log_crypto_service.h"
#include "services/shell/settings_repository.h"
#include "services/speech/stt_service.h"
#include "services/speech/tts_log_repository.h"
#include "support/audio_fixtures.h"
#include "support/fake_audio_recorder.h"
#include "support/fake_key_holder.h"
#include "support/manual_timer_source.h"
#include "support/task_runner.h"
#include "support/test_helpers.h"

#include <QtTest>

#include <cmath>

namespace {

// Members are built in the order declared and destroyed in reverse. The settings and the log need
// the database, and stt takes references to the storage, settings, log and timers, so it has to
// stay below them.
struct SaveFixture {
    TempDatabase t;
    SettingsRepository settings{*t.db};
    TtsLogRepository log{settings, *t.db};
    TempSecureStorage storage;
    ManualTimerSource timers;
    SttService stt{*storage.service, settings, log, timers, nullptr, std::make_unique<FakeAudioRecorder>()};
    QString logDirectory;

    SaveFixture()
    {
        settings.load();
        logDirectory = t.dir.filePath(QStringLiteral("logs/deeper"));
        // The folder is stored with blanks around it while logDirectory keeps the bare path, so a
        // comparison with logDirectory also proves that the setting is trimmed. The folder is not
        // created here; the first save has to do that.
        t.db->customStatement(QStringLiteral("UPDATE app_settings SET tts_log_path = ?, log_directory = ?"),
                              {t.dir.filePath(QStringLiteral("tts.jsonl")), QStringLiteral("  ") + logDirectory + QStringLiteral(" ")});
        const qint64 student = t.db->createUser("s", "h", "student");
        LogCryptoService::instance().activate(QStringLiteral("pw"), QStringLiteral("student"), student);
    }
    // The crypto service is one object for the whole process, so the student activated above would
    // outlive the fixture if it were not cleared here.
    ~SaveFixture() { LogCryptoService::instance().clear(); }

    // A two-second 16-bit tone at 44.1 kHz, as the microphone would leave it.
    QString take(const QString &name = QStringLiteral("stt_1_s5.wav"), AudioFixtures::WavSpec wavFormat = AudioFixtures::WavSpec(1, 16, 1, 44100))
    {
        // Two seconds of interleaved samples: 44,100 * 1 * 2 = 88,200 for the default form, 48,000
        // * 2 * 2 = 192,000 for 48 kHz stereo.
        std::vector<double> samples(size_t(wavFormat.sampleRate * wavFormat.channels * 2));
        // Dividing the index by the channel count gives the frame, so both channels of a frame get
        // the same value: in stereo, samples 6 and 7 belong to frame 3. With the bare index a
        // stereo tone would come out an octave too high.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.4 * std::sin(2 * M_PI * 440.0 * double(i / size_t(wavFormat.channels)) / wavFormat.sampleRate);
        const QString path = t.dir.filePath(name);
        AudioFixtures::writeFile(path, AudioFixtures::wav(samples, wavFormat));
        return path;
    }

    // Event and message of the log entries, oldest first. loadEntries() yields the newest first,
    // so prepending turns the list round and last() is the latest line.
    QList<std::pair<QString, QString>> lines()
    {
        QList<std::pair<QString, QString>> out;
        for (const TtsLogEntry &e : log.loadEntries())
            out.prepend({e.event, e.message});
        return out;
    }
};

// ffprobe's view of an audio file: stream bit rate and duration in ms.
std::pair<qint64, qint64> probe(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "stream=codec_name,bit_rate,duration", "-of", "default=nw=1", path});
    // Covers an ffprobe that cannot be started as well as one that runs over 20 seconds. Neither
    // -1 nor -2 can be a real bit rate, so a failed comparison shows which step went wrong.
    if (!p.waitForFinished(20000))
        return {-1, -1};
    QMap<QString, QString> values;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // The output is key=value lines; eq > 0 passes over the empty piece after the last
        // newline.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1).trimmed());
    }
    // When ffprobe cannot read the file there is no codec_name, so the lookup gives an empty
    // string and ends here too. That is why the exit code is not looked at.
    if (values.value(QStringLiteral("codec_name")) != QLatin1String("mp3"))
        return {-2, -2};
    // ffprobe gives the duration in seconds as text: "2.037" becomes 2037 ms.
    return {values.value(QStringLiteral("bit_rate")).toLongLong(),
            qint64(std::llround(values.value(QStringLiteral("duration")).toDouble() * 1000))};
}

// Puts a shell script where the service looks for a converter. The execute bit is what lets it be
// started; setPermissions replaces the whole set, so group and others get no access.
bool writeScript(const QString &path, const QByteArray &body)
{
    if (!AudioFixtures::writeFile(path, "#!/bin/sh\n" + body + "\n"))
        return false;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

class TestSttMessageAudio : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void convertedInProcess();
    void sourceProblems();
    void blankLogDirectoryFollowsTheSettings();
    void inProcessFailureFallsBack();
    void externalConverters_data();
    void externalConverters();
};

void TestSttMessageAudio::initTestCase()
{
    // Moves Qt's standard folders to test locations, so a save into a default folder stays out of
    // the user's real data. A skip in this function skips the whole test class.
    QStandardPaths::setTestModeEnabled(true);
    if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        QSKIP("ffprobe is not installed");
}

void TestSttMessageAudio::convertedInProcess()
{
    SaveFixture f;
    const QString source = f.take();
    QVERIFY(!QFileInfo::exists(f.logDirectory));
    // The blanks around the source path have to be trimmed by the service, or the file would count
    // as missing.
    const SttSaveResult r = runTask(f.stt.saveMessageAudio(12, 5, QStringLiteral(" ") + source + QStringLiteral(" ")));
    QVERIFY(r.ok);
    QVERIFY(!r.conversionFailed && !r.error);
    const QString expected = QDir(f.logDirectory).filePath(QStringLiteral("stt_audio/stt_message_12.mp3"));
    QCOMPARE(r.path, std::optional(expected));
    QCOMPARE(SttService::buildMessageAudioPath(f.logDirectory, 12), expected);
    // A successful save uses up the WAV: it is gone once the MP3 stands.
    QVERIFY(!QFileInfo::exists(source));
    const auto [bitRate, durationMs] = probe(expected);
    QCOMPARE(bitRate, qint64(128000));
    // An MP3 consists of whole frames of 1,152 samples, about 26 ms at 44.1 kHz, and encoders pad
    // the ends, so 2,000 ms cannot be met exactly. 60 ms leaves room for two frames.
    QVERIFY2(qAbs(durationMs - 2000) <= 60, qPrintable(QString::number(durationMs)));
    // A save that succeeds in process logs nothing, so a line in the log means a fallback or a
    // failure.
    QVERIFY(f.lines().isEmpty());

    // Stereo 24-bit at 48 kHz converts too, over an existing file.
    const QString stereo = f.take(QStringLiteral("stt_2_s5.wav"), AudioFixtures::WavSpec(1, 24, 2, 48000));
    QVERIFY(runTask(f.stt.saveMessageAudio(12, 5, stereo)).ok);
    const auto [stereoRate, stereoMs] = probe(expected);
    QCOMPARE(stereoRate, qint64(128000));
    QVERIFY2(qAbs(stereoMs - 2000) <= 60, qPrintable(QString::number(stereoMs)));
}

void TestSttMessageAudio::sourceProblems()
{
    SaveFixture f;
    // A blank path is turned down without a log line, unlike a path that names a file that is
    // gone.
    SttSaveResult r = runTask(f.stt.saveMessageAudio(1, 5, QStringLiteral("   ")));
    QVERIFY(!r.ok && !r.conversionFailed && !r.path);
    QCOMPARE(r.error, std::optional(QStringLiteral("Empty source path.")));
    QVERIFY(f.lines().isEmpty());

    const QString missing = f.t.dir.filePath(QStringLiteral("gone.wav"));
    r = runTask(f.stt.saveMessageAudio(1, 5, missing));
    QVERIFY(!r.ok && !r.conversionFailed);
    QCOMPARE(r.error, std::optional(QStringLiteral("Source audio missing.")));
    QCOMPARE(f.lines(), (QList<std::pair<QString, QString>>{{"error", "STT audio file missing: " + missing}}));

    // The target folder cannot be made: a file stands where it belongs.
    const QString blocked = f.t.dir.filePath(QStringLiteral("blocked"));
    AudioFixtures::writeFile(blocked, "file");
    // The row changes after the service was built and the settings were loaded, so the save has to
    // go by the current row.
    f.t.db->customStatement(QStringLiteral("UPDATE app_settings SET log_directory = ?"), {blocked});
    const QString source = f.take();
    r = runTask(f.stt.saveMessageAudio(2, 5, source));
    QVERIFY(!r.ok && !r.conversionFailed);
    QCOMPARE(r.error, std::optional(QStringLiteral("Save failed.")));
    QVERIFY(f.lines().last().second.startsWith(QLatin1String("Failed to save STT audio: ")));
    // After a failed save the WAV is still the one copy of the recording, so it must stay.
    QVERIFY(QFileInfo::exists(source));
}

void TestSttMessageAudio::blankLogDirectoryFollowsTheSettings()
{
    // The settings store never hands out a blank log folder: it puts its
    // default folder in; the voice messages go where that points.
    SaveFixture f;
    f.t.db->customStatement(QStringLiteral("UPDATE app_settings SET log_directory = '  '"));
    const QString folder = f.settings.load().logDirectory.value_or(QString()).trimmed();
    QVERIFY(!folder.isEmpty());
    QCOMPARE(f.stt.resolveAudioBaseDirectory(), folder);
    const SttSaveResult r = runTask(f.stt.saveMessageAudio(77, 5, f.take()));
    QVERIFY(r.ok);
    QCOMPARE(r.path, std::optional(QDir(folder).filePath(QStringLiteral("stt_audio/stt_message_77.mp3"))));
    // This MP3 lies in the default folder and not under f.logDirectory, so the test removes it by
    // hand.
    QVERIFY(QFile::remove(*r.path));
}

void TestSttMessageAudio::inProcessFailureFallsBack()
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        QSKIP("ffmpeg is not installed");
    SaveFixture f;
    QTemporaryDir exeDir;
    // An empty folder makes the converter beside the executable a sure miss, whatever is
    // installed, so the search goes on to PATH.
    f.stt.setExecutableFolder(exeDir.path());
    // A-law samples: LAME is not given them, the external program reads them.
    const QString source = f.take(QStringLiteral("stt_3_s5.wav"), AudioFixtures::WavSpec(6, 8, 1, 8000));
    const SttSaveResult r = runTask(f.stt.saveMessageAudio(3, 5, source));
    QVERIFY(r.ok);
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const auto lines = f.lines();
    // One line for each link of the chain, in order: the encoder refuses the samples, nothing lies
    // beside the executable, the ffmpeg on PATH succeeds. "inprocess_failed" tells this case from
    // "missing_plugin", which is logged when the encoder is switched off.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0].first, QStringLiteral("error"));
    QVERIFY2(lines[0].second.startsWith(QLatin1String("FFmpeg conversion failed: unsupported WAV sample form")),
             qPrintable(lines[0].second));
    QCOMPARE(lines[1].second, QStringLiteral("System ffmpeg error (%1): not found").arg(QDir(exeDir.path()).filePath("ffmpeg")));
    QCOMPARE(lines[2], (std::pair<QString, QString>{"stt_convert_fallback",
                                                    "Converted via system ffmpeg (" + ffmpeg + ") after inprocess_failed."}));
    QVERIFY(!QFileInfo::exists(source));
}

void TestSttMessageAudio::externalConverters_data()
{
    QTest::addColumn<QByteArray>("script"); // beside the executable; empty: none
    QTest::addColumn<bool>("pathEmptied");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("lines"); // after "FFmpeg plugin missing"; %1 beside, %2 on PATH
    // An exit code of 0 is not enough: no MP3 was written, so the next converter is tried. The
    // message ends with the code, a blank and the error output; with no error output the blank
    // comes last.
    QTest::newRow("exits 0 without output") << QByteArray("exit 0") << true << false
                                            << QStringList{"error|System ffmpeg failed (%1): 0 ",
                                                           "error|System ffmpeg error (ffmpeg): not found"};
    QTest::newRow("fails with error output") << QByteArray("echo 'bad input' >&2\nexit 3") << true << false
                                             << QStringList{"error|System ffmpeg failed (%1): 3 bad input",
                                                            "error|System ffmpeg error (ffmpeg): not found"};
    // The script names ffmpeg by its full path because it runs with PATH emptied; "$@" passes the
    // service's arguments on unchanged.
    const QByteArray real = "exec '" + QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")))
        + "' -loglevel error \"$@\"";
    QTest::newRow("runs the real ffmpeg") << real << true << true
                                          << QStringList{"stt_convert_fallback|Converted via system ffmpeg (%1) after missing_plugin."};
    QTest::newRow("no converter anywhere") << QByteArray() << true << false
                                           << QStringList{"error|System ffmpeg error (%1): not found",
                                                          "error|System ffmpeg error (ffmpeg): not found"};
    QTest::newRow("ffmpeg on the search path") << QByteArray() << false << true
                                               << QStringList{"error|System ffmpeg error (%1): not found",
                                                              "stt_convert_fallback|Converted via system ffmpeg (%2) after missing_plugin."};
}

void TestSttMessageAudio::externalConverters()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, pathEmptied);
    QFETCH(bool, ok);
    QFETCH(QStringList, lines);
    // Looked up before PATH is emptied below, since the expected message for %2 needs the full
    // path.
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (onPath.isEmpty())
        QSKIP("ffmpeg is not installed");
    SaveFixture f;
    QTemporaryDir exeDir;
    const QString beside = QDir(exeDir.path()).filePath(QStringLiteral("ffmpeg"));
    if (!script.isEmpty())
        QVERIFY(writeScript(beside, script));
    f.stt.setInProcessConverterEnabled(false);
    f.stt.setExecutableFolder(exeDir.path());
    const QString source = f.take();

    const QByteArray savedPath = qgetenv("PATH");
    if (pathEmptied)
        qputenv("PATH", "");
    const SttSaveResult r = runTask(f.stt.saveMessageAudio(4, 5, source));
    // PATH comes back before the first check: a failing QCOMPARE returns at once and would leave
    // the following rows without a search path.
    qputenv("PATH", savedPath);

    QCOMPARE(r.ok, ok);
    QCOMPARE(r.conversionFailed, !ok);
    QCOMPARE(r.error, ok ? std::nullopt : std::optional(QStringLiteral("Conversion failed.")));
    // The WAV is deleted on success and kept on failure, so the user's recording survives a
    // machine without a converter.
    QCOMPARE(QFileInfo::exists(source), !ok);
    QList<std::pair<QString, QString>> expected{
        {"error", "FFmpeg plugin missing: the in-process encoder is switched off."}};
    for (const QString &l : lines) {
        const qsizetype bar = l.indexOf(QLatin1Char('|'));
        QString message = l.mid(bar + 1);
        // replace() is used because arg() fills the lowest marker present: a line holding just %2
        // would be given the path beside the executable.
        message.replace(QLatin1String("%1"), beside).replace(QLatin1String("%2"), onPath);
        expected.append({l.left(bar), message});
    }
    QCOMPARE(f.lines(), expected);
    if (ok) {
        const auto [bitRate, durationMs] = probe(*r.path);
        QCOMPARE(bitRate, qint64(128000));
        QVERIFY2(qAbs(durationMs - 2000) <= 60, qPrintable(QString::number(durationMs)));
    } else {
        // A failed conversion must not leave a partial MP3 where the message's audio is looked
        // for.
        QVERIFY(!QFileInfo::exists(SttService::buildMessageAudioPath(f.logDirectory, 4)));
    }
}

QTEST_GUILESS_MAIN(TestSttMessageAudio)
#include "tst_stt_message_audio.moc"
