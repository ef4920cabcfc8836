// Encrypting and uploading 1,000 sessions of ten messages each against the
// backend stand-in: the whole session-upload category, from the selection
// of changed sessions to the marks and states written after the send.
#include "db/app_database.h"
#include "services/sync/session_sync_service.h"
#include "support/bench_main.h"
#include "support/session_sync_fixture.h"
#include "support/task_runner.h"

#include <benchmark/benchmark.h>

static void BM_UploadSessions(benchmark::State &state)
{
    const int sessions = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto f = std::make_unique<SessionSyncFixture>();
        const qint64 course = f->addCourse(5);
        f->db().transaction([&] {
            for (int i = 0; i < sessions; ++i) {
                const qint64 id = f->addSession(course, QStringLiteral("%1.%2.1").arg(1 + i % 5).arg(1 + i % 4),
                                                f->now.addSecs(-i));
                f->addMessages(id, 10);
            }
        });
        state.ResumeTiming();

        runTask(f->sync->_uploadPendingSessions(f->user, f->remoteUserId), 120000);

        state.PauseTiming();
        if (f->server.syncItems("session").size() != size_t(sessions))
            state.SkipWithError("not every session reached the stand-in");
        f.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * sessions);
}
BENCHMARK(BM_UploadSessions)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char **argv)
{
    return runBenchmarks(argc, argv);
}
