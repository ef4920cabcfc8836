#pragma once

#include "db/app_database.h"
#include "services/shell/settings_repository.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class AppServices;
class AuthController;
class ChatSessionPage;
class FakeBackendServer;
class FakeProviderServer;
class SettingsController;
class QTemporaryDir;

// What the study screens' tests set up alike: a signed-in student, a course
// loaded from a folder, the provider stand-in as the configured provider and
// the session screen opened on a session. A step that fails ends the test
// program: nothing after it could mean anything.
namespace StudyFixture {

// The application's page stack as a QML file's text: a bare item at its
// base ("stack_base"), the pages pushed through the navigator on top.
inline const QByteArray kNavigatorStackQml = R"(
import QtQuick
import QtQuick.Controls
StackView {
    id: stack
    objectName: "navigator_stack"
    initialItem: Item { objectName: "stack_base" }
    Connections {
        target: navigator
        function onPushRequested(page, properties) { stack.push(page, properties) }
    }
}
)";

// Writes `bytes` to `path`, replacing what was there.
void writeFileOrDie(const QString &path, const QByteArray &bytes);

// Signs the student "pupil" (password "pw") in through the stand-in backend.
void signInPupil(FakeBackendServer &server, AuthController &auth);

// Writes the course folder "Maths" under `root` (its "contents.txt" and each
// knowledge point's "<key>_lecture.txt") and loads it for `teacherId`.
CourseVersion loadMathsCourse(AppServices &services, const QString &root, const QByteArray &contents,
                              const QList<std::pair<QString, QByteArray>> &lectures, qint64 teacherId);

// The student signed in, a new teacher's course loaded as above and the key
// of the provider stand-in at `providerBaseUrl` stored; `nodeKey` names the
// knowledge point the tests study.
struct StudentCourse {
    qint64 teacherId = 0;
    CourseVersion version;
    CourseNode node;
};
StudentCourse signInWithCourse(FakeBackendServer &server, AuthController &auth, AppServices &services,
                               const QString &courseRoot, const QByteArray &contents,
                               const QList<std::pair<QString, QByteArray>> &lectures, const QString &nodeKey,
                               const QString &providerBaseUrl);

// The same with the one-leaf course the speech tests study: "1 Numbers" and
// its knowledge point "1.1 Fractions".
StudentCourse signInWithFractionsCourse(FakeBackendServer &server, AuthController &auth, AppServices &services,
                                        const QString &courseRoot, const QString &providerBaseUrl);

// Stores the key the provider stand-in at `baseUrl` expects.
void storeProviderKey(AppServices &services, const QString &baseUrl);

// The stored settings with the stand-in at `baseUrl` as an OpenAI-style
// provider of "gpt-4.1" in live-record mode, to change further and save.
SettingsUpdate providerSettings(const SettingsController &settings, const QString &baseUrl);

// The provider settings above with speech by "tts-1": the first chunk after
// `delayMs`, text shown `leadMs` ahead of the sound, the audio and logs kept
// in `work`'s "audio" and "logs".
SettingsUpdate speechSettings(const SettingsController &settings, const QString &baseUrl, const QTemporaryDir &work,
                              int delayMs, int leadMs);

// Requests the stand-in has had to the speech endpoint.
int speechRequests(const FakeProviderServer &provider);

// The message of a session with the id, if it is still there.
std::optional<ChatMessage> findMessage(AppDatabase &db, qint64 sessionId, qint64 messageId);

// The session screen opened on a session of the course and knowledge point,
// once it has loaded (at most `limitMs`), with live speech on when `live`.
// `prepare` sees the screen before it starts.
std::unique_ptr<ChatSessionPage> openSessionScreen(qint64 sessionId, const CourseVersion &version,
                                                   const CourseNode &node, bool live, int limitMs,
                                                   const std::function<void(ChatSessionPage &)> &prepare = {});

} // namespace StudyFixture
