// A tutor turn with a large structured answer, streamed by the provider
// stand-in in events of 2,000 characters: the longest time the event loop
// went without turning while the turn ran (reading, checking, recording and
// storing the answer), the same for the session's next turn (which reads the
// answer back to build its prompt), beside the time nlohmann-json takes to
// parse the same answer text alone.
//
// Run a Release build:
//   cmake --build build/rel --target bench_session_turn
//   BRIGHTLORE_ASSETS_DIR=$PWD/assets QT_QPA_PLATFORM=offscreen build/rel/tests/bench_session_turn
#include "core/json_depth.h"
#include "services/tutoring/session_world.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <time.h>

namespace {
using nlohmann::ordered_json;

// A learn answer whose teacher message holds about `bytes` bytes of UTF-8:
// prose, Chinese and a little TeX, as long answers carry them.
QString largeAnswer(qint64 bytes)
{
    const QString unit = QString::fromUtf8("Adding fractions: 1/2 + 1/4 = 3/4, since $\\frac{1}{2} = \\frac{2}{4}$. "
                                           "分数相加要先通分。\n");
    const qint64 unitBytes = unit.toUtf8().size();
    QString message;
    message.reserve(int(bytes / unitBytes + 1) * unit.size());
    for (qint64 written = 0; written < bytes; written += unitBytes)
        message += unit;
    ordered_json answer = ordered_json::parse(
        R"({"teacher_message":"","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})");
    answer["teacher_message"] = message.toStdString();
    return QString::fromStdString(answer.dump());
}

ChatScript streamOf(const QString &answer)
{
    std::vector<ChatScript::Piece> pieces;
    for (qsizetype at = 0; at < answer.size(); at += 2000)
        pieces.push_back(ChatScript::Piece{ChatScript::deltaEvent(answer.mid(at, 2000))});
    pieces.push_back(ChatScript::Piece{"data: [DONE]\n\n"});
    return ChatScript::stream(std::move(pieces));
}

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The longest gap between turns of the event loop while it runs, in real
// time and in the CPU time of its thread: a 1 ms timer notes both at every
// tick. Real time also counts waits for the disk and for a busy machine.
class StallProbe {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_clock.start();
        m_lastCpu = threadCpuNs();
        m_timer.start();
    }
    void stop() { tick(); }
    double longestMs() const { return double(m_longest) / 1e6; }
    double longestCpuMs() const { return double(m_longestCpu) / 1e6; }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        m_longest = std::max(m_longest, now - m_last);
        m_longestCpu = std::max(m_longestCpu, cpu - m_lastCpu);
        m_last = now;
        m_lastCpu = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    qint64 m_longest = 0;
    qint64 m_longestCpu = 0;
};

LogCryptoService *g_crypto = nullptr;

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(u' ', 0, 2) : QStringLiteral("?");
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct TurnFigures {
    double stallMs = 0;
    double stallCpuMs = 0;
};

// One "learn" turn (a structured prompt: the answer is checked, its call
// record and its message row are written, as a student's turn writes them).
// Empty on success, else what went wrong.
QString runTurn(const QString &answer, const ChatScript &script, TurnFigures &figures)
{
    SessionWorld w(*g_crypto);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(script);

    TutorActionArgs args;
    args.courseVersion = w.version;
    args.node = w.node;
    args.sessionId = session;
    args.promptName = QStringLiteral("learn");
    args.helpBias = QStringLiteral("UNCHANGED");
    args.persistWhileStreaming = true;
    StallProbe probe;
    QString callHash;
    try {
        RequestHandle<LlmCallResult> handle = runTask(w.service.startTutorAction(args));
        const LlmCallResult result = runTask(handle.future().toTask(), 600000);
        if (result.responseText.size() != answer.size())
            return QStringLiteral("wrong answer");
        callHash = result.callHash;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    probe.stop();
    figures.stallMs = probe.longestMs();
    figures.stallCpuMs = probe.longestCpuMs();

    // Both writes happened: the checked answer in the message row, the call record.
    const auto messages = w.t.db->getMessagesForSession(session);
    if (messages.empty() || !messages.back().parsedJson || messages.back().content.size() < answer.size() / 2)
        return QStringLiteral("answer not stored as a checked answer");
    const auto record = w.calls.findByHash(callHash);
    if (!record || !record->responseText || record->responseText->size() != answer.size())
        return QStringLiteral("call record not stored");
    return QString();
}

// A 6 MB answer's turn, then the next turn of the same session with a short
// answer: that turn reads the long answer back and builds its prompt from
// it. Empty on success, else what went wrong.
QString runTwoTurns(const QString &answer, const ChatScript &script, TurnFigures &first, TurnFigures &second)
{
    SessionWorld w(*g_crypto);
    // The default token limit: the history is cut to the prompt's budget.
    w.configure(QStringLiteral("gpt-4.1"), 8000);
    const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
    w.server.chat().queue(script);
    ordered_json next = ordered_json::parse(
        R"({"teacher_message":"Now try 1/3 + 1/6.","understanding":"ok","control":{"mode":"LEARN","step":"CONTINUE","turn_finished":false,"help_bias":"UNCHANGED","allowed_actions":[],"recommended_action":null}})");
    w.server.chat().queue(ChatScript::answer(QString::fromStdString(next.dump())));
    TutorActionArgs args;
    args.courseVersion = w.version;
    args.node = w.node;
    args.sessionId = session;
    args.promptName = QStringLiteral("learn");
    args.helpBias = QStringLiteral("UNCHANGED");
    args.persistWhileStreaming = true;
    for (TurnFigures *figures : {&first, &second}) {
        StallProbe probe;
        try {
            RequestHandle<LlmCallResult> handle = runTask(w.service.startTutorAction(args));
            const LlmCallResult result = runTask(handle.future().toTask(), 600000);
            if (figures == &first && result.responseText.size() != answer.size())
                return QStringLiteral("wrong answer");
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
        probe.stop();
        figures->stallMs = probe.longestMs();
        figures->stallCpuMs = probe.longestCpuMs();
    }
    const auto messages = w.t.db->getMessagesForSession(session);
    if (messages.size() != 2 || messages.back().content != QStringLiteral("Now try 1/3 + 1/6."))
        return QStringLiteral("second answer not stored");
    return QString();
}

// Rounds of a 6 MB answer's turn and the turn after it: the longest stall of
// each, medians with the range.
void BM_TurnAfterLargeAnswer(benchmark::State &state)
{
    const int rounds = int(state.range(0));
    const QString answer = largeAnswer(6 * 1000 * 1000);
    const ChatScript script = streamOf(answer);
    std::vector<double> firstStalls, secondStalls, firstCpus, secondCpus;
    const QString loadBefore = loadAverage();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            TurnFigures first, second;
            const QString error = runTwoTurns(answer, script, first, second);
            if (!error.isEmpty()) {
                state.SkipWithError(qPrintable(error));
                return;
            }
            firstStalls.push_back(first.stallMs);
            secondStalls.push_back(second.stallMs);
            firstCpus.push_back(first.stallCpuMs);
            secondCpus.push_back(second.stallCpuMs);
        }
    }
    const QString loadAfter = loadAverage();
    const auto [firstLow, firstHigh] = std::minmax_element(firstStalls.begin(), firstStalls.end());
    const auto [secondLow, secondHigh] = std::minmax_element(secondStalls.begin(), secondStalls.end());
    state.counters["stall_first_turn_median_ms"] = median(firstStalls);
    state.counters["stall_first_turn_max_ms"] = *firstHigh;
    state.counters["stall_first_turn_cpu_median_ms"] = median(firstCpus);
    state.counters["stall_second_turn_median_ms"] = median(secondStalls);
    state.counters["stall_second_turn_min_ms"] = *secondLow;
    state.counters["stall_second_turn_max_ms"] = *secondHigh;
    state.counters["stall_second_turn_cpu_median_ms"] = median(secondCpus);
    (void)firstLow;
    std::fprintf(stderr,
                 "6 MB answer, then the next turn: longest event-loop stall %.1f ms (first turn, median) and %.1f ms "
                 "(second turn, median; %.1f to %.1f); load average before: %s, after: %s (%d cores)\n",
                 median(firstStalls), median(secondStalls), *secondLow, *secondHigh, qPrintable(loadBefore),
                 qPrintable(loadAfter), QThread::idealThreadCount());
}

// Rounds of a 1 MB and a 6 MB answer taken in turns, so that both meet the
// same load; medians with the range, and the load average at start and end.
void BM_LargeAnswerTurns(benchmark::State &state)
{
    const int rounds = int(state.range(0));
    const std::vector<qint64> sizes{1000 * 1000, 6 * 1000 * 1000};
    std::vector<QString> answers;
    std::vector<ChatScript> scripts;
    for (const qint64 size : sizes) {
        answers.push_back(largeAnswer(size));
        scripts.push_back(streamOf(answers.back()));
    }
    std::vector<std::vector<double>> stalls(sizes.size()), cpus(sizes.size());
    const QString loadBefore = loadAverage();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round)
            for (size_t i = 0; i < sizes.size(); ++i) {
                TurnFigures figures;
                const QString error = runTurn(answers[i], scripts[i], figures);
                if (!error.isEmpty()) {
                    state.SkipWithError(qPrintable(error));
                    return;
                }
                stalls[i].push_back(figures.stallMs);
                cpus[i].push_back(figures.stallCpuMs);
            }
    }
    const QString loadAfter = loadAverage();
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string tag = std::to_string(sizes[i] / (1000 * 1000)) + "MB";
        const auto [low, high] = std::minmax_element(stalls[i].begin(), stalls[i].end());
        state.counters["stall_" + tag + "_median_ms"] = median(stalls[i]);
        state.counters["stall_" + tag + "_min_ms"] = *low;
        state.counters["stall_" + tag + "_max_ms"] = *high;
        state.counters["stall_" + tag + "_cpu_median_ms"] = median(cpus[i]);
    }
    std::fprintf(stderr, "load average before: %s, after: %s (%d cores)\n", qPrintable(loadBefore),
                 qPrintable(loadAfter), QThread::idealThreadCount());
}

// The same answer text parsed by nlohmann-json alone, as the answer check
// decodes it.
void BM_ParseAnswerAlone(benchmark::State &state)
{
    const std::string text = largeAnswer(state.range(0)).toStdString();
    for (auto _ : state) {
        const ordered_json value = JsonDepth::parse<ordered_json>(text);
        benchmark::DoNotOptimize(value.size());
    }
    state.counters["answer_MB"] = double(text.size()) / 1e6;
}

BENCHMARK(BM_LargeAnswerTurns)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TurnAfterLargeAnswer)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseAnswerAlone)->Arg(1000 * 1000)->Arg(6 * 1000 * 1000)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("brightlore.llm.info=false"));
    LogCryptoService crypto;
    crypto.activate(QStringLiteral("pw"), QStringLiteral("student"), 2);
    g_crypto = &crypto;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_crypto = nullptr;
    return 0;
}
