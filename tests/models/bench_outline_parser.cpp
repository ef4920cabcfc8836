// Reading outlines of about 384 KB beside an ordinary outline of the same
// size: lines whose ids have 12,000 parts (16 lines), ids of 32 parts of
// 1,000 digits (12 lines), and ids of 32 one-digit parts whose missing
// parents each need a placeholder.
//
// Run a Release build:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=ON
//   cmake --build build/release --target bench_outline_parser
//   build/release/tests/bench_outline_parser
#include "models/skill_tree.h"

#include <benchmark/benchmark.h>

namespace {
QString deepOutline()
{
    QString text;
    for (int line = 1; line <= 16; ++line) {
        text += QString::number(line);
        for (int part = 1; part < 12000; ++part)
            text += QStringLiteral(".1");
        text += QStringLiteral(" Title\n");
    }
    return text;
}

// Lines of ids of `parts` parts of `digits` digits, the first part the
// line's number, up to about 384 KB.
QString outlineOfIds(int parts, int digits)
{
    QString text;
    const QString part = u'.' + QString(digits, u'7');
    for (int line = 1; text.size() < 16 * 24000; ++line) {
        text += QString::number(line);
        for (int i = 1; i < parts; ++i)
            text += part;
        text += QStringLiteral(" Title\n");
    }
    return text;
}

QString ordinaryOutline()
{
    QString text;
    for (int chapter = 1; text.size() < 16 * 24000; ++chapter) {
        text += QStringLiteral("%1 Chapter %1\n").arg(chapter);
        for (int point = 1; point <= 10; ++point)
            text += QStringLiteral("%1.%2 (Knowledge point %2 of chapter %1, Y3)\n").arg(chapter).arg(point);
    }
    return text;
}

void BM_ParseDeepOutline(benchmark::State &state)
{
    const QString text = deepOutline();
    for (auto _ : state)
        benchmark::DoNotOptimize(SkillTreeParser().parse(text));
}
BENCHMARK(BM_ParseDeepOutline)->Unit(benchmark::kMillisecond);

void BM_ParseLongIdOutline(benchmark::State &state)
{
    const QString text = outlineOfIds(32, 1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(SkillTreeParser().parse(text));
}
BENCHMARK(BM_ParseLongIdOutline)->Unit(benchmark::kMillisecond);

void BM_ParsePlaceholderOutline(benchmark::State &state)
{
    const QString text = outlineOfIds(32, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(SkillTreeParser().parse(text));
}
BENCHMARK(BM_ParsePlaceholderOutline)->Unit(benchmark::kMillisecond);

void BM_ParseOrdinaryOutline(benchmark::State &state)
{
    const QString text = ordinaryOutline();
    for (auto _ : state)
        benchmark::DoNotOptimize(SkillTreeParser().parse(text));
}
BENCHMARK(BM_ParseOrdinaryOutline)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
