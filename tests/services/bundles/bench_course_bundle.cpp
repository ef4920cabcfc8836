// Course bundles at the size of real courses: a generated course of varied
// text (lectures of sentences drawn from a vocabulary of made-up words,
// compressing about 3:1 like prose), 22 MB in 330 knowledge points by
// default (--course-mb=N; from 31 MB on, 1,100 knowledge points).
// Building its bundle, its semantic hash, its extraction and its import
// (validation, metadata and extraction) run beside the command-line tools
// doing the comparable work on the same files in the same run: `zip -r`,
// `unzip -p | sha256sum` and `unzip`. The tools' figures include starting
// their processes, so build, hash and import also run as one process of
// this program each ("proc/"), start-up included. Every figure is taken
// twice: on the machine as it is ("quiet/") and beside one busy process per
// core ("busy/", processes of this program spinning until the run ends).
//
// Peak memory is one process per operation on a course of about 200 MB:
//   /usr/bin/time -v build/rel/tests/bench_course_bundle --once=build --course-mb=200
//   /usr/bin/time -v build/rel/tests/bench_course_bundle --once=import --course-mb=200
// (the course is generated first, file by file, in the same process).
//
// Run a Release build:
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/rel --target bench_course_bundle
//   build/rel/tests/bench_course_bundle --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   (one command line)
#include "services/bundles/course_bundle_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>

namespace {
// Words of two to four syllables, drawn with a skewed frequency as words in
// a text are; sentences of 6 to 24 words with a number now and then.
class TextMaker {
public:
    TextMaker() : m_random(20260315)
    {
        static const char *const syllables[] = {"ka", "lo", "mi", "ter", "an", "sol", "vi", "ru", "pe", "dan",
                                                "or", "ix", "ber", "tu", "sha", "nel", "gor", "fi", "que", "um",
                                                "zo", "ral", "pin", "es", "dro", "mak", "li", "vet", "col", "ny"};
        std::uniform_int_distribution<int> count(2, 4);
        std::uniform_int_distribution<int> pick(0, 29);
        for (int i = 0; i < 4000; ++i) {
            QByteArray word;
            for (int s = count(m_random); s > 0; --s)
                word += syllables[pick(m_random)];
            m_words << word;
        }
    }

    QByteArray paragraph(qsizetype bytes)
    {
        QByteArray out;
        out.reserve(bytes + 200);
        // Index = 4000 * u^3: a few words are common, most are rare.
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> length(6, 24);
        while (out.size() < bytes) {
            const int words = length(m_random);
            for (int w = 0; w < words; ++w) {
                const double u = unit(m_random);
                QByteArray word = m_words.at(int(3999 * u * u * u));
                if (w == 0)
                    word[0] = char(std::toupper(word[0]));
                out += word;
                if (unit(m_random) < 0.04)
                    out += ' ' + QByteArray::number(int(unit(m_random) * 10000));
                out += w + 1 == words ? ". " : " ";
            }
            if (unit(m_random) < 0.15)
                out += "\n\n";
        }
        return out;
    }

private:
    std::mt19937 m_random;
    QByteArrayList m_words;
};

struct Course {
    QTemporaryDir home;  // documents (downloaded courses) and the course
    QString folder;
    QString bundle;
    qint64 bytes = 0;

    explicit Course(int megabytes)
    {
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
        folder = home.filePath("course");
        QDir().mkpath(folder);
        TextMaker text;
        // 30 chapters of 10 points up to 30 MB; larger courses get more
        // chapters and longer lectures.
        const int chapters = megabytes <= 30 ? 30 : 100;
        const qsizetype lecture = qsizetype(megabytes) * 1000 * 1000 / (chapters * 11);
        QByteArray outline;
        auto write = [&](const QString &name, const QByteArray &content) {
            const QString path = QDir(folder).filePath(name);
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(content);
            bytes += content.size();
        };
        for (int c = 1; c <= chapters; ++c) {
            const QByteArray chapter = QByteArray::number(c);
            outline += chapter + " Chapter " + chapter + "\n";
            write(chapter + "_lecture.txt", "Chapter " + chapter + "\n" + text.paragraph(lecture));
            for (int k = 1; k <= 10; ++k) {
                const QByteArray id = chapter + "." + QByteArray::number(k);
                outline += id + " (Point " + id + ", Y" + QByteArray::number(k % 6 + 1) + ")\n";
                // Half flat, half in a folder of their own.
                write(k % 2 ? id + "_lecture.txt" : id + "/lecture.txt", "Point " + id + "\n" + text.paragraph(lecture));
            }
        }
        write("contents.txt", outline);
        for (const char *name : {"learn_init", "learn_cont", "review_init", "review_cont", "summary"})
            write(QStringLiteral("prompts/%1.txt").arg(name), text.paragraph(3000));
        bundle = CourseBundleService().createBundleFromFolder(folder, metadata());
    }
    ~Course() { QFile::remove(bundle); }

    static nlohmann::ordered_json metadata()
    {
        return nlohmann::ordered_json::parse(
            R"({"schema":"brightlore_prompt_bundle_v1","remote_course_id":7,"teacher_username":"t","prompt_templates":[],"student_prompt_profiles":[]})");
    }
};

int g_courseMegabytes = 22;

Course &course()
{
    static Course c(g_courseMegabytes);
    return c;
}

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(u' ', 0, 2) : QStringLiteral("?");
}

// Runs a program to its end; its standard output.
QByteArray runTool(benchmark::State &state, const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        state.SkipWithError(qPrintable(program + " failed"));
    return p.readAllStandardOutput();
}

void BM_BuildBundle(benchmark::State &state)
{
    const CourseBundleService service;
    for (auto _ : state) {
        const QString path = service.createBundleFromFolder(course().folder, Course::metadata());
        state.PauseTiming();
        QFile::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_ZipCli(benchmark::State &state)
{
    const QString out = course().home.filePath("cli.zip");
    for (auto _ : state) {
        runTool(state, "zip", QStringList{"-q", "-r", out, "."}, course().folder);
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_SemanticHash(benchmark::State &state)
{
    const CourseBundleService service;
    for (auto _ : state)
        benchmark::DoNotOptimize(service.computeBundleSemanticHash(course().bundle));
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_UnzipPipeSha256sumCli(benchmark::State &state)
{
    for (auto _ : state)
        runTool(state, "sh", QStringList{"-c", "unzip -p \"$0\" | sha256sum >/dev/null", course().bundle},
                course().home.path());
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_ExtractBundle(benchmark::State &state)
{
    const CourseBundleService service;
    for (auto _ : state) {
        const QString root = service.extractBundleFromFile(course().bundle, "Fractions");
        state.PauseTiming();
        CourseBundleService::discardExtractedFolder(root);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_ImportBundle(benchmark::State &state)
{
    const CourseBundleService service;
    for (auto _ : state) {
        std::optional<nlohmann::ordered_json> metadata;
        const QString root = service.importBundleFromFile(course().bundle, "Fractions", metadata);
        state.PauseTiming();
        CourseBundleService::discardExtractedFolder(root);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_UnzipCli(benchmark::State &state)
{
    const QString out = course().home.filePath("unzipped");
    for (auto _ : state) {
        runTool(state, "unzip", QStringList{"-q", "-o", course().bundle, "-d", out}, course().home.path());
        state.PauseTiming();
        QDir(out).removeRecursively();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

// This program as one process of its own doing one operation on the
// course and bundle already made.
// What it made (a bundle, a folder) is its output, removed by the caller
// outside the timing, as the tools' output is.
QString runSelf(benchmark::State &state, const char *operation)
{
    return QString::fromLocal8Bit(runTool(state, QCoreApplication::applicationFilePath(),
                                          {QStringLiteral("--once=") + QLatin1String(operation),
                                           QStringLiteral("--course=") + course().folder,
                                           QStringLiteral("--bundle=") + course().bundle},
                                          course().home.path()))
        .trimmed();
}

void BM_BuildProcess(benchmark::State &state)
{
    for (auto _ : state) {
        const QString made = runSelf(state, "build");
        state.PauseTiming();
        QFile::remove(made);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_HashProcess(benchmark::State &state)
{
    for (auto _ : state)
        runSelf(state, "hash");
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

void BM_ImportProcess(benchmark::State &state)
{
    for (auto _ : state) {
        const QString made = runSelf(state, "import");
        state.PauseTiming();
        CourseBundleService::discardExtractedFolder(made);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * course().bytes);
}

// One busy process per core for the "busy/" runs.
std::vector<std::unique_ptr<QProcess>> &spinners()
{
    static std::vector<std::unique_ptr<QProcess>> processes;
    return processes;
}

void startSpinners(const benchmark::State &)
{
    for (int i = QThread::idealThreadCount(); i > 0; --i) {
        auto p = std::make_unique<QProcess>();
        p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--spin")});
        p->waitForStarted(-1);
        spinners().push_back(std::move(p));
    }
}

void stopSpinners(const benchmark::State &)
{
    for (auto &p : spinners()) {
        p->kill();
        p->waitForFinished(-1);
    }
    spinners().clear();
}

// A process that keeps one core busy until it is killed, or its parent ends.
[[noreturn]] void spin()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile unsigned long n = 0;
    for (;;)
        n = n + 1;
}

// One operation once, for a peak-memory figure of its own process.
// With `folder` and `bundle` given, on those (nothing is generated).
int runOnce(const QString &operation, QString folder, QString bundle)
{
    const bool given = !folder.isEmpty();
    if (!given) {
        folder = course().folder;
        bundle = course().bundle;
    }
    // Given a course, what an operation makes is left for the caller.
    const auto done = [given](const QString &made, const std::function<void(const QString &)> &remove) {
        if (given)
            std::printf("%s\n", qPrintable(made));
        else
            remove(made);
    };
    const CourseBundleService service;
    if (operation == QLatin1String("build")) {
        done(service.createBundleFromFolder(folder, Course::metadata()), [](const QString &made) { QFile::remove(made); });
    } else if (operation == QLatin1String("import")) {
        std::optional<nlohmann::ordered_json> metadata;
        done(service.importBundleFromFile(bundle, "Fractions", metadata),
             [](const QString &made) { CourseBundleService::discardExtractedFolder(made); });
    } else if (operation == QLatin1String("hash")) {
        std::printf("%s\n", qPrintable(service.computeBundleSemanticHash(bundle)));
    } else {
        std::fprintf(stderr, "unknown operation %s\n", qPrintable(operation));
        return 1;
    }
    if (!given)
        std::printf("%s of a %.1f MB course (%.1f MB bundle)\n", qPrintable(operation), double(course().bytes) / 1e6,
                    double(QFileInfo(course().bundle).size()) / 1e6);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString once;
    QString folder;
    QString bundle;
    // Our own options first; the rest goes to Google Benchmark.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--spin") == 0)
            spin();
        else if (std::strncmp(argv[i], "--once=", 7) == 0)
            once = QString::fromUtf8(argv[i] + 7);
        else if (std::strncmp(argv[i], "--course=", 9) == 0)
            folder = QString::fromLocal8Bit(argv[i] + 9);
        else if (std::strncmp(argv[i], "--bundle=", 9) == 0)
            bundle = QString::fromLocal8Bit(argv[i] + 9);
        else if (std::strncmp(argv[i], "--course-mb=", 12) == 0)
            g_courseMegabytes = std::max(1, std::atoi(argv[i] + 12));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (!once.isEmpty()) {
        // The bundle the import reads is built before, in its own process.
        return runOnce(once, folder, bundle);
    }
    course();
    std::printf("course: %.1f MB in files, %.1f MB bundle; load average at start: %s\n", double(course().bytes) / 1e6,
                double(QFileInfo(course().bundle).size()) / 1e6, qPrintable(loadAverage()));
    const bool tools = !QStandardPaths::findExecutable("zip").isEmpty()
                       && !QStandardPaths::findExecutable("unzip").isEmpty()
                       && !QStandardPaths::findExecutable("sha256sum").isEmpty();
    struct Entry {
        const char *name;
        void (*function)(benchmark::State &);
        bool tool;
    };
    const Entry entries[] = {{"BuildBundle", BM_BuildBundle, false},
                             {"proc/BuildBundle", BM_BuildProcess, false},
                             {"cli/zip_r", BM_ZipCli, true},
                             {"SemanticHash", BM_SemanticHash, false},
                             {"proc/SemanticHash", BM_HashProcess, false},
                             {"cli/unzip_p_sha256sum", BM_UnzipPipeSha256sumCli, true},
                             {"ExtractBundle", BM_ExtractBundle, false},
                             {"ImportBundle", BM_ImportBundle, false},
                             {"proc/ImportBundle", BM_ImportProcess, false},
                             {"cli/unzip", BM_UnzipCli, true}};
    for (const bool busy : {false, true}) {
        for (const Entry &entry : entries) {
            if (entry.tool && !tools)
                continue;
            const std::string name = std::string(busy ? "busy/" : "quiet/") + entry.name;
            benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(name.c_str(), entry.function);
            // Wall-clock time: the tools' work happens in processes of their own.
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (busy)
                b->Setup(startSpinners)->Teardown(stopSpinners);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average at the end: %s\n", qPrintable(loadAverage()));
    return 0;
}
