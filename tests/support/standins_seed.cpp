#include "support/standins_seed.h"

#include "services/bundles/course_bundle_service.h"
#include "services/sync/session_crypto_service.h"
#include "services/sync/session_sync_api_service.h"
#include "services/sync/user_key_service.h"
#include "support/fake_provider_chat.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <stdexcept>

namespace {

// A tutor answer of the learn mode: the text, then a turn that goes on.
QString standinLearnAnswer(int turn)
{
    const QString text =
        turn % 2 == 0
            ? QStringLiteral("Step %1: to add $\\\\frac{1}{2}$ and $\\\\frac{1}{4}$, write both over 4:\\n\\n"
                             "$$\\\\frac{2}{4}+\\\\frac{1}{4}=\\\\frac{3}{4}$$\\n\\nWhat is $\\\\frac{1}{3}+\\\\frac{1}{6}$?")
                  .arg(turn + 1)
            : QStringLiteral("第 %1 步：很好！分母相同时，只需把分子相加：$\\\\frac{1}{6}+\\\\frac{2}{6}=\\\\frac{3}{6}=\\\\frac{1}{2}$。")
                  .arg(turn + 1);
    return QStringLiteral(R"({"teacher_message":"%1","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE",)"
                          R"("turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})")
        .arg(text);
}

void writeStandinFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// The key record a user's first sign-in on a device publishes: a new key
// pair, its private key sealed with the password.
nlohmann::ordered_json standinKeyRecord(const QString &password)
{
    SessionCryptoService crypto;
    const X25519KeyPair pair = QCoro::waitFor(crypto.generateKeyPair());
    const EncryptedPrivateKey sealed = QCoro::waitFor(crypto.encryptPrivateKey(pair, password));
    return UserKeyService::serverKeyRecord(pair, sealed).toJson();
}

} // namespace

StandIns::StandIns(const Options &options)
    : backend(FakeBackendServer::Transport::Http, options.backendPort), provider(options.providerPort)
{
    // Accounts: the passwords are the user names followed by "-pass".
    adminId = backend.addAccount("admin", "admin-pass", "admin");
    teacherId = backend.addAccount("teacher", "teacher-pass", "teacher");
    studentId = backend.addAccount("student", "student-pass", "student");
    backend.setUserEmail(teacherId, "teacher@example.org");
    backend.setUserEmail(studentId, "student@example.org");
    // Labels of the administrator's list, public while active.
    const qint64 maths = backend.addAdminLabel("Mathematics", "mathematics");
    backend.addAdminLabel("Physics", "physics");
    backend.addAdminLabel("Languages", "languages");
    backend.addTeacherLabel(teacherId, maths);

    // The small course as a folder the teacher loads.
    const QString course = courseFolder();
    QDir().mkpath(course);
    writeStandinFile(course + QStringLiteral("/contents.txt"),
                     "1 Fractions\n1.1 Halves and quarters\n1.2 Adding fractions\n1.3 Comparing fractions\n");
    writeStandinFile(course + QStringLiteral("/1_lecture.txt"), "Fractions name parts of a whole.\n");
    writeStandinFile(course + QStringLiteral("/1.1_lecture.txt"), "A half is one of two equal parts.\n");
    writeStandinFile(course + QStringLiteral("/1.2_lecture.txt"), "Write both fractions over a common denominator.\n");
    writeStandinFile(course + QStringLiteral("/1.3_lecture.txt"), "Compare over a common denominator.\n");

    // The teacher's course, approved and public, with the folder as its first
    // bundle version, and the student enrolled: the student's first
    // synchronisation installs it, and the teacher on a new device gets its
    // files.
    courseId = 1;
    backend.setTeacherCourses(nlohmann::json::array(
        {{{"course_id", courseId},
          {"subject", "Fractions"},
          {"grade", "Year 5"},
          {"description", "Adding and comparing fractions, with worked examples."},
          {"approval_status", "approved"},
          {"visibility", "public"},
          {"subject_labels",
           nlohmann::json::array({{{"subject_label_id", maths}, {"slug", "mathematics"}, {"name", "Mathematics"}}})}}}));
    backend.setCourseTeacher(courseId, teacherId);
    const QString zip = CourseBundleService().createBundleFromFolder(course, nlohmann::ordered_json::object());
    QFile bundle(zip);
    if (!bundle.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the course's bundle");
    const QByteArray bundleBytes = bundle.readAll();
    bundle.close();
    QFile::remove(zip);
    versionId = backend.publishBundle(courseId, bundleBytes.toStdString());
    backend.addEnrollment(courseId, studentId);
    // The teacher has signed in on a device of their own, so the course has
    // a teacher key and the student's sessions can be sealed for both.
    backend.setKeyRecord(teacherId, standinKeyRecord(QStringLiteral("teacher-pass")));

    provider.serveAsSpeechProvider(options.transcript, options.transcriptionDelay);
    // Tutor answers, streamed a few words at a time; the queue is topped up
    // so the provider never runs dry.
    queueTutorAnswers();
    QObject::connect(&m_refill, &QTimer::timeout, [this] { queueTutorAnswers(); });
    m_refill.start(500);
}

QString StandIns::courseFolder() const
{
    return m_folder.filePath(QStringLiteral("Fractions"));
}

QString StandIns::providerBaseUrl() const
{
    return provider.baseUrl(QStringLiteral("/siliconflow/v1"));
}

void StandIns::queueTutorAnswers()
{
    while (m_queued - provider.chat().requestCount() < 20) {
        const QString answer = standinLearnAnswer(m_queued++);
        QStringList pieces;
        for (qsizetype at = 0; at < answer.size(); at += 24)
            pieces << answer.mid(at, 24);
        provider.chat().queue(ChatScript::deltas(pieces, true, std::chrono::milliseconds(30)));
    }
}

QString StandIns::settingsText() const
{
    QString text;
    QTextStream out(&text);
    out << "# Stand-ins on loopback; stop with Ctrl+C.\n"
        << "export BRIGHTLORE_BACKEND_URL=" << backend.baseUrl() << "\n"
        << "export BRIGHTLORE_INITIAL_ADMIN_PASSWORD=admin-pass\n"
        << "export OPENAI_BASE_URL=" << providerBaseUrl() << "\n"
        << "export OPENAI_MODEL=" << FakeProviderServer::kTextModel << "\n"
        << "export BRIGHTLORE_STANDIN_COURSE=" << courseFolder() << "\n"
        << "# Accounts (user / password): admin / admin-pass (the local administrator too),\n"
        << "#   teacher / teacher-pass (the course Fractions), student / student-pass (enrolled in it).\n"
        << "#   A teacher who registers waits for the admin (Teacher Requests), a new course's upload\n"
        << "#   for the admin too (Course Uploads), a student's enrolment request for the course's\n"
        << "#   teacher (Enrollment Requests); the student's next sync (or Take Server Copy) installs it.\n"
        << "# Model provider: Env (OPENAI_BASE_URL), chosen on a first start, with any API key.\n"
        << "# Speech: Settings > APIs, type any key, Test API key (TTS model " << FakeProviderServer::kSpeechModel
        << ",\n#   STT model " << FakeProviderServer::kTranscriptionModel
        << " fill in), Save API Config; then the TTS switch and the\n"
        << "#   microphone button of a session. Speech is a tone as long as its text; every dictation\n"
        << "#   reads as the --transcript text.\n"
        << "# The course folder above loads as a teacher's course.\n";
    return text;
}
