// A development tool: the project's stand-in backend and model provider on
// loopback, seeded with an administrator, a teacher, a student and a small
// course, for trying the real application with every role on one machine.
// Prints the settings that point the application at them, then serves until
// stopped (Ctrl+C or SIGTERM).
#include "services/course_bundle_service.h"
#include "support/fake_backend_server.h"
#include "support/fake_provider_chat.h"
#include "support/fake_provider_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_stopPipe[2] = {-1, -1};

void requestStop(int)
{
    const char byte = 1;
    (void)!::write(g_stopPipe[1], &byte, 1);
}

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
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::pipe(g_stopPipe) != 0)
        return 1;
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    FakeBackendServer backend;
    FakeProviderServer provider;

    // Accounts: the passwords are the user names followed by "-pass".
    backend.addAccount("admin", "admin-pass", "admin");
    const qint64 teacher = backend.addAccount("teacher", "teacher-pass", "teacher");
    const qint64 student = backend.addAccount("student", "student-pass", "student");
    backend.setSubjectLabels(nlohmann::json::array({{{"subject_label_id", 1}, {"name", "Mathematics"}}}));
    nlohmann::json catalog = nlohmann::json::array(
        {{{"course_id", 1},
          {"subject", "Fractions"},
          {"grade", "Year 5"},
          {"description", "Adding and comparing fractions, with worked examples."},
          {"teacher_id", teacher},
          {"teacher_name", "teacher"},
          {"subject_labels", nlohmann::json::array({{{"subject_label_id", 1}, {"name", "Mathematics"}}})}}});
    backend.setCourseTeacher(1, teacher);

    // The small course as a folder the teacher loads.
    QTemporaryDir folder;
    const QString course = folder.filePath(QStringLiteral("Fractions"));
    QDir().mkpath(course);
    writeStandinFile(course + QStringLiteral("/contents.txt"),
                     "1 Fractions\n1.1 Halves and quarters\n1.2 Adding fractions\n1.3 Comparing fractions\n");
    writeStandinFile(course + QStringLiteral("/1_lecture.txt"), "Fractions name parts of a whole.\n");
    writeStandinFile(course + QStringLiteral("/1.1_lecture.txt"), "A half is one of two equal parts.\n");
    writeStandinFile(course + QStringLiteral("/1.2_lecture.txt"), "Write both fractions over a common denominator.\n");
    writeStandinFile(course + QStringLiteral("/1.3_lecture.txt"), "Compare over a common denominator.\n");

    // The same course published as its first bundle version, with the student
    // already enrolled, so that a student can study at once. (Requests the
    // student sends are recorded but not shown to the teacher.)
    const QString zip = CourseBundleService().createBundleFromFolder(course, nlohmann::ordered_json::object());
    QFile bundle(zip);
    if (!bundle.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray bundleBytes = bundle.readAll();
    bundle.close();
    QFile::remove(zip);
    // The teacher's own list names it too, so a teacher signing in on a new
    // device gets the course's files, not only its students' sessions.
    nlohmann::json teacherCourse = catalog[0];
    teacherCourse["approval_status"] = "approved";
    backend.setTeacherCourses(nlohmann::json::array({teacherCourse}));
    const qint64 version = backend.publishBundle(1, bundleBytes.toStdString());
    catalog[0]["latest_bundle_version_id"] = version;
    backend.setCatalog(catalog);
    backend.setEnrollments(nlohmann::json::array({{{"enrollment_id", 1},
                                                   {"course_id", 1},
                                                   {"student_id", student},
                                                   {"teacher_id", teacher},
                                                   {"course_subject", "Fractions"},
                                                   {"teacher_name", "teacher"},
                                                   {"latest_bundle_version_id", version}}}));

    // Tutor answers, streamed a few words at a time; the queue is topped up
    // so the provider never runs dry.
    int queued = 0;
    const auto topUp = [&] {
        while (queued - provider.chat().requestCount() < 20) {
            const QString answer = standinLearnAnswer(queued++);
            QStringList pieces;
            for (qsizetype at = 0; at < answer.size(); at += 24)
                pieces << answer.mid(at, 24);
            provider.chat().queue(ChatScript::deltas(pieces, true, std::chrono::milliseconds(30)));
        }
    };
    topUp();
    QTimer refill;
    QObject::connect(&refill, &QTimer::timeout, &app, topUp);
    refill.start(500);

    QSocketNotifier stop(g_stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

    QTextStream out(stdout);
    out << "# Stand-ins on loopback; stop with Ctrl+C.\n"
        << "export BRIGHTLORE_BACKEND_URL=" << backend.baseUrl() << "\n"
        << "export BRIGHTLORE_INITIAL_ADMIN_PASSWORD=admin-pass\n"
        << "export OPENAI_BASE_URL=" << provider.baseUrl() << "\n"
        << "export OPENAI_MODEL=gpt-4.1\n"
        << "export BRIGHTLORE_STANDIN_COURSE=" << course << "\n"
        << "# Accounts (user / password): admin / admin-pass (the local administrator too),\n"
        << "#   teacher / teacher-pass, student / student-pass.\n"
        << "# Model provider: OpenAI (its base URL is the stand-in above) with any key.\n"
        << "# The course folder above loads as the teacher's course.\n";
    out.flush();
    return app.exec();
}
