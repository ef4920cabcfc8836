/*
 * Times the TeX pipeline on a fixed sheet of formulas: layout with paint, layout alone, repeated
 * cached renders, span building for a long answer, and a Markdown view fed growing text. The
 * benchmarks build their input before the timed loop and pass a result to DoNotOptimize, so that
 * the compiler can't drop the work. They share no state except the renderer's cache, which the
 * cached benchmark fills itself. The entry point sets up a Qt GUI application before any of them
 * runs.
 */
#include "ui/tex/tex_renderer.h"
#include "ui/widgets/markdown_math.h"
#include "ui/widgets/math_markdown_view.h"

#include "ui/tex/tex_sheet_formulas.h"

#include <QGuiApplication>
#include <QTextDocument>

#include <benchmark/benchmark.h>

// Layout plus paint of every formula of the sheet, uncached; the figure is per formula.
// Arguments: display style (1) or text style (0); the basic formulas only (1) or all (0).
static void BM_LayoutAndPaintSheet(benchmark::State &state)
{
    const QStringList formulas = state.range(1) ? texSheetBasicFormulas() : texSheetFormulas();
    const auto mode = state.range(0) ? TexStyleMode::Display : TexStyleMode::Text;
    for (auto _ : state) {
        for (const QString &f : formulas) {
            // The rendering lives for one formula, so freeing it is part of the measured time.
            TexRendering r = TexRenderer::renderUncached(f, mode, 18.4, Qt::black, 1.0);
            benchmark::DoNotOptimize(r.image.constBits());
        }
    }
    state.SetItemsProcessed(state.iterations() * formulas.size());
    // A rate divides the count by the elapsed time, and kInvert turns that into time per formula
    // in seconds. With 5000 formulas in 0.5 s, the rate is 10000 per second and the counter
    // 0.0001, which the console prints as 100u.
    state.counters["us_per_formula"] = benchmark::Counter(double(state.iterations() * formulas.size()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                          benchmark::Counter::kIs1000);
}
// The product gives four runs; the first list feeds range(0), the style, and the second range(1),
// the choice of formulas.
BENCHMARK(BM_LayoutAndPaintSheet)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"display", "basic"})
    ->Unit(benchmark::kMillisecond);

// Layout alone, without painting.
static void BM_LayoutSheet(benchmark::State &state)
{
    const QStringList formulas = texSheetFormulas();
    for (auto _ : state)
        for (const QString &f : formulas) {
            TexBox box = layoutTex(f, TexStyleMode::Display);
            benchmark::DoNotOptimize(box.width);
        }
    state.SetItemsProcessed(state.iterations() * formulas.size());
}
BENCHMARK(BM_LayoutSheet)->Unit(benchmark::kMillisecond);

// A re-shown answer: every formula comes from the cache.
static void BM_CachedSheet(benchmark::State &state)
{
    const QStringList formulas = texSheetFormulas();
    // Fills the cache outside the timed loop. The arguments must stay the same as in the loop
    // below, or the first iteration would time real rendering.
    for (const QString &f : formulas)
        TexRenderer::render(f, TexStyleMode::Text, 18.4, Qt::black, 1.0);
    for (auto _ : state)
        for (const QString &f : formulas)
            benchmark::DoNotOptimize(TexRenderer::render(f, TexStyleMode::Text, 18.4, Qt::black, 1.0).get());
    state.SetItemsProcessed(state.iterations() * formulas.size());
}
BENCHMARK(BM_CachedSheet)->Unit(benchmark::kMicrosecond);

// Tokenizing and span building of a long answer, as on each streamed update.
static void BM_SpansOfLongAnswer(benchmark::State &state)
{
    QString answer;
    for (const QString &f : texSheetFormulas())
        answer += QStringLiteral("Here **we** use `code` and $") + f + QStringLiteral("$, then\n$$") + f
                + QStringLiteral("$$\n");
    MathTextStyle base;
    base.fontSize = 16;
    const MathTextStyle code = codeStyleFor(base);
    for (auto _ : state) {
        auto spans = buildInlineSpans(answer, base, code);
        benchmark::DoNotOptimize(spans.size());
    }
    // QString holds UTF-16, so each code unit counts as two bytes.
    state.SetBytesProcessed(state.iterations() * answer.size() * 2);
}
BENCHMARK(BM_SpansOfLongAnswer)->Unit(benchmark::kMicrosecond);

// A streamed answer: the view's text grows by about one model chunk per update.
static void BM_StreamingUpdates(benchmark::State &state)
{
    QString answer;
    for (const QString &f : texSheetFormulas().mid(0, 20))
        answer += QStringLiteral("接下来 **we** use `code` and $") + f + QStringLiteral("$, then\n$$") + f
                + QStringLiteral("$$\n");
    const int step = 24;
    int updates = 0;
    for (auto _ : state) {
        // A fresh document and view per iteration make the text grow from empty again; creating
        // them is timed too. The view is declared last and so destroyed before the document it
        // uses.
        QTextDocument doc;
        MathMarkdownViewController view;
        view.setDocument(&doc);
        // No QML engine creates this view, so the completion call is made by hand.
        view.componentComplete();
        // The bound runs past the end so that the last update shows the whole text: for 50
        // characters n is 24, 48 and 72, and left(72) returns all 50.
        for (int n = step; n < answer.size() + step; n += step) {
            view.setText(answer.left(n));
            ++updates;
        }
        benchmark::DoNotOptimize(doc.characterCount());
    }
    state.counters["us_per_update"] = benchmark::Counter(double(updates), benchmark::Counter::kIsRate
                                                                            | benchmark::Counter::kInvert,
                                                         benchmark::Counter::kIs1000);
}
BENCHMARK(BM_StreamingUpdates)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Must be set before the application object is made, which reads it to load the platform
    // plugin. A value given by the caller is kept; offscreen lets the run work without a display.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
