// A tutor turn with a large structured answer, streamed by the provider
// stand-in in events of 2,000 characters: the longest time the event loop
// went without turning while the turn ran (reading, checking, recording and
// storing the answer), beside the time nlohmann-json takes to parse the same
// answer text alone.
//
// Run a Release build:
//   cmake --build build/rel --target bench_session_turn
//   BRIGHTLORE_ASSETS_DIR=$PWD/assets QT_QPA_PLATFORM=offscreen build/rel/tests/bench_session_turn
#include "core/json_depth.h"
#include "services/tutoring/session_world.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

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

// Argument: the teacher message's size in bytes.
void BM_LargeAnswerTurn(benchmark::State &state)
{
    const QString answer = largeAnswer(state.range(0));
    const ChatScript script = streamOf(answer);
    double longest = 0;
    double longestCpu = 0;
    double sum = 0;
    int rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SessionWorld w(*g_crypto);
        w.setTemplate("learn_init", "Teach {{kp_title}}");
        const qint64 session = w.service.createSession(w.version.id, "1.2", w.studentId);
        w.server.chat().queue(script);
        state.ResumeTiming();

        TutorActionArgs args;
        args.courseVersion = w.version;
        args.node = w.node;
        args.sessionId = session;
        args.promptName = QStringLiteral("learn");
        args.helpBias = QStringLiteral("UNCHANGED");
        args.persistWhileStreaming = true;
        StallProbe probe;
        RequestHandle<LlmCallResult> handle = runTask(w.service.startTutorAction(args));
        try {
            const LlmCallResult result = runTask(handle.future().toTask(), 600000);
            if (result.responseText.size() != answer.size())
                state.SkipWithError("wrong answer");
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
        }
        probe.stop();
        const double stall = probe.longestMs();
        longest = std::max(longest, stall);
        longestCpu = std::max(longestCpu, probe.longestCpuMs());
        sum += stall;
        ++rounds;

        state.PauseTiming();
        const auto messages = w.t.db->getMessagesForSession(session);
        if (messages.empty() || messages.back().content.size() < answer.size() / 2)
            state.SkipWithError("answer not stored");
        state.ResumeTiming();
    }
    state.counters["stall_max_ms"] = longest;
    state.counters["stall_mean_ms"] = sum / std::max(rounds, 1);
    state.counters["stall_cpu_max_ms"] = longestCpu;
    state.counters["answer_MB"] = double(answer.toUtf8().size()) / 1e6;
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

BENCHMARK(BM_LargeAnswerTurn)->Arg(240 * 1000)->Arg(6 * 1000 * 1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseAnswerAlone)->Arg(240 * 1000)->Arg(6 * 1000 * 1000)->Unit(benchmark::kMillisecond);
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
