// Model answers nested far deeper than any answer needs, read on a thread
// with a 1 MB stack (what Windows gives a main thread): every place that
// reads an answer's JSON refuses them cleanly instead of recursing through
// every level.
#include "core/errors.h"
#include "llm/llm_answer_text.h"
#include "llm/llm_service.h"
#include "llm/schema_validator.h"
#include "services/tutoring/session_service.h"

#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>

namespace {

constexpr int kDeepLevels = 100000;

QByteArray deepArrays(const QByteArray &inner = "\"x\"")
{
    return QByteArray(kDeepLevels, '[') + inner + QByteArray(kDeepLevels, ']');
}

// An answer whose text is fine but one member nests 100k levels.
QByteArray deepAnswerObject()
{
    return R"({"teacher_message":"Hi","control":)" + deepArrays() + "}";
}

// Runs `work` on a thread with a 1 MB stack and gives back what it returns,
// or the text of what it threw.
QString onSmallStack(const std::function<QString()> &work)
{
    QString out;
    std::atomic<bool> done{false};
    std::unique_ptr<QThread> thread(QThread::create([&out, &work, &done] {
        try {
            out = work();
        } catch (const std::exception &e) {
            out = QStringLiteral("threw: ") + describeError(e);
        }
        done.store(true, std::memory_order_release);
    }));
    thread->setStackSize(1024 * 1024);
    thread->start();
    thread->wait();
    // Orders the read after the thread's write for thread checkers, which
    // do not see inside Qt's wait.
    return done.load(std::memory_order_acquire) ? out : QStringLiteral("the thread did not finish its work");
}

using Site = std::function<QString()>;

// The places that read a model answer's JSON, by row name.
const QMap<QString, Site> &deepAnswerSites()
{
    static const QMap<QString, Site> sites{
        {QStringLiteral("whole answer"), [] {
            const QByteArray body = R"({"choices":[{"message":{"content":)" + deepArrays() + "}}]}";
            return LlmService::extractWholeAnswer(QString::fromUtf8(body));
        }},
        {QStringLiteral("schema check"), [] {
            SchemaValidator validator;
            const nlohmann::json schema =
                nlohmann::json::parse(R"({"type":"object","required":["teacher_message"]})");
            const ValidationResult verdict = validator.validateJson(QString::fromUtf8(deepAnswerObject()), schema);
            return QStringLiteral("valid %1: %2").arg(verdict.isValid).arg(verdict.error.value_or(QString()));
        }},
        {QStringLiteral("assistant payload"), [] {
            const SessionService::AssistantPayload payload =
                SessionService::_buildAssistantPayload(QStringLiteral("free_chat"),
                                                   QString::fromUtf8(deepAnswerObject()));
            return QStringLiteral("parsed %1, shown as sent %2")
                .arg(payload.parsedJson.has_value())
                .arg(payload.displayText == QString::fromUtf8(deepAnswerObject()));
        }},
        {QStringLiteral("structured assistant payload"), [] {
            SessionService::_buildAssistantPayload(QStringLiteral("learn_cont"), QString::fromUtf8(deepAnswerObject()));
            return QStringLiteral("accepted");
        }},
        {QStringLiteral("streamed event content"), [] {
            QStringList pieces;
            SseEventReader reader([&pieces](const QString &piece) { pieces << piece; });
            reader.feedUtf8("data: " R"({"choices":[{"delta":{"content":)" + deepArrays() + "}}]}\n");
            reader.feedUtf8("data: " R"({"choices":[{"delta":{"content":"after"}}]})" "\n");
            reader.finish();
            return QStringLiteral("pieces: ") + pieces.join(u'|');
        }},
        {QStringLiteral("streamed event with a deep skipped member"), [] {
            QStringList pieces;
            SseEventReader reader([&pieces](const QString &piece) { pieces << piece; });
            reader.feedUtf8("data: " R"({"usage":)" + deepArrays()
                            + R"(,"choices":[{"delta":{"content":"x"}}]})" "\n");
            reader.finish();
            return QStringLiteral("pieces: ") + pieces.join(u'|');
        }},
        {QStringLiteral("whole body to a streamed request"), [] {
            QStringList pieces;
            SseEventReader reader([&pieces](const QString &piece) { pieces << piece; });
            reader.setContentType("application/json");
            reader.feedUtf8(R"({"choices":[{"message":{"content":)" + deepArrays() + "}}]}");
            reader.finish();
            return QStringLiteral("pieces: ") + pieces.join(u'|');
        }},
    };
    return sites;
}
} // namespace

class TestDeepModelAnswers : public QObject {
    Q_OBJECT
private slots:
    void deepNestingIsRefused_data();
    void deepNestingIsRefused();
};

void TestDeepModelAnswers::deepNestingIsRefused_data()
{
    // The row's name is the site's.
    QTest::addColumn<QString>("expected"); // a pattern for the outcome
    QTest::newRow("whole answer")
        << QStringLiteral("^threw: FormatException: The model's answer is not valid JSON: .*nested too deeply");
    QTest::newRow("schema check")
        << QStringLiteral("^valid 0: JSON decode failed: .*nested too deeply");
    QTest::newRow("assistant payload")
        << QStringLiteral("^parsed 0, shown as sent 1$");
    QTest::newRow("structured assistant payload")
        << QStringLiteral("^threw: Bad state: LLM response for \"learn_cont\" is not valid JSON\\. Response preview: ");
    QTest::newRow("streamed event content")
        << QStringLiteral("^pieces: after$");
    QTest::newRow("streamed event with a deep skipped member")
        << QStringLiteral("^pieces: $");
    QTest::newRow("whole body to a streamed request")
        << QStringLiteral("^threw: FormatException: The model's answer is not valid JSON: .*nested too deeply");
}

void TestDeepModelAnswers::deepNestingIsRefused()
{
    QFETCH(QString, expected);
    const Site site = deepAnswerSites().value(QString::fromUtf8(QTest::currentDataTag()));
    QVERIFY(site);
    const QString outcome = onSmallStack(site);
    QVERIFY2(QRegularExpression(expected).match(outcome).hasMatch(), qPrintable(outcome.left(400)));
}

QTEST_GUILESS_MAIN(TestDeepModelAnswers)
#include "tst_deep_model_answers.moc"
