// A generated course of 330 knowledge points (30 chapters of 10, lectures of
// about 4 KB): building its bundle, its semantic hash and its import
// (validation and extraction), each beside the command-line tool doing the
// comparable work on the same files in the same run (`zip -r`, `sha256sum`,
// `unzip`), when the tool is on the path.
//
// Run a Release build:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=ON
//   cmake --build build/release --target bench_course_bundle
//   build/release/tests/bench_course_bundle
#include "services/course_bundle_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

namespace {
// Writes the course to disk and bundles it once, in the constructor. QTemporaryDir deletes the
// folder with the object; the bundle's path is chosen by the service, so the destructor removes
// that file itself.
struct Course {
    QTemporaryDir home;  // documents (downloaded courses) and the course
    QString folder;
    QString bundle;
    // Names relative to the folder, 336 in all: 30 chapter and 300 point lectures, the outline and
    // five prompts. They serve as arguments for sha256sum, which runs inside the folder.
    QStringList files;

    Course()
    {
        // Has to precede any use of the service, so that paths derived from the home directory
        // fall inside the temporary one. A value left in XDG_CONFIG_HOME would take precedence
        // over the new HOME for configuration.
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
        folder = home.filePath("course");
        QDir().mkpath(folder);
        QByteArray outline;
        QByteArray paragraph;
        // One sentence 40 times over, and the same text in every lecture, so these files compress
        // far better than ordinary prose.
        for (int i = 0; i < 40; ++i)
            paragraph += "Fractions name parts of a whole; the denominator counts the parts. ";
        auto write = [&](const QString &name, const QByteArray &bytes) {
            const QString path = QDir(folder).filePath(name);
            // Names such as "1.2/lecture.txt" need their parent folder before the file can be
            // opened.
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
            files << name;
        };
        for (int c = 1; c <= 30; ++c) {
            const QByteArray chapter = QByteArray::number(c);
            outline += chapter + " Chapter " + chapter + "\n";
            write(chapter + "_lecture.txt", "Chapter " + chapter + "\n" + paragraph);
            for (int k = 1; k <= 10; ++k) {
                const QByteArray id = chapter + "." + QByteArray::number(k);
                // The Y number runs through 1 to 6: k = 1 gives Y2, k = 5 gives Y6 and k = 6
                // starts again at Y1, as in "1.6 (Point 1.6, Y1)".
                outline += id + " (Point " + id + ", Y" + QByteArray::number(k % 6 + 1) + ")\n";
                // Half flat, half in a folder of their own.
                write(k % 2 ? id + "_lecture.txt" : id + "/lecture.txt", "Point " + id + "\n" + paragraph);
            }
        }
        // Written after the loops, once the outline holds every chapter and point.
        write("contents.txt", outline);
        for (const char *name : {"learn_init", "learn_cont", "review_init", "review_cont", "summary"})
            write(QStringLiteral("prompts/%1.txt").arg(name), paragraph);
        // Comes last, when all files are in place. The hash, import and unzip benchmarks read this
        // bundle; the build benchmark makes its own.
        bundle = CourseBundleService().createBundleFromFolder(folder, metadata());
    }
    ~Course() { QFile::remove(bundle); }

    static nlohmann::ordered_json metadata()
    {
        return nlohmann::ordered_json::parse(
            R"({"schema":"brightlore_prompt_bundle_v1","remote_course_id":7,"teacher_username":"t","prompt_templates":[],"student_prompt_profiles":[]})");
    }
};

Course &course()
{
    // Built on the first call and shared by all benchmarks, which must leave the folder and the
    // bundle unchanged.
    static Course c;
    return c;
}

void runTool(benchmark::State &state, const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    // Waits without a time limit. A program that cannot be started also ends here, since
    // waitForFinished then returns false.
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        state.SkipWithError(qPrintable(program + " failed"));
}

void BM_BuildBundle(benchmark::State &state)
{
    const CourseBundleService service;
    for (auto _ : state) {
        const QString path = service.createBundleFromFolder(course().folder, Course::metadata());
        // Deleting the result is kept off the clock, here and in the other benchmarks that leave
        // output behind.
        state.PauseTiming();
        QFile::remove(path);
        state.ResumeTiming();
    }
}

void BM_ZipCli(benchmark::State &state)
{
    // Lies beside the course folder, not in it, so zip does not pack its own output. It is removed
    // after each pass because zip would otherwise update the existing archive instead of writing a
    // new one.
    const QString out = course().home.filePath("cli.zip");
    for (auto _ : state) {
        runTool(state, "zip", QStringList{"-q", "-r", out, "."}, course().folder);
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
    }
}

void BM_SemanticHash(benchmark::State &state)
{
    const CourseBundleService service;
    for (auto _ : state)
        benchmark::DoNotOptimize(service.computeBundleSemanticHash(course().bundle));
}

// Reads the loose files, so unlike the semantic hash it has no archive to open.
void BM_Sha256sumCli(benchmark::State &state)
{
    for (auto _ : state)
        runTool(state, "sha256sum", course().files, course().folder);
}

void BM_ImportBundle(benchmark::State &state)
{
    const CourseBundleService service;
    for (auto _ : state) {
        // Validation is a call of its own, so one iteration times both steps of an import.
        service.validateBundleForImport(course().bundle);
        const QString root = service.extractBundleFromFile(course().bundle, "Fractions");
        state.PauseTiming();
        // Each pass starts without the folder extracted by the one before.
        QDir(root).removeRecursively();
        state.ResumeTiming();
    }
}

void BM_UnzipCli(benchmark::State &state)
{
    const QString out = course().home.filePath("unzipped");
    for (auto _ : state) {
        // With -o, unzip overwrites without asking, so it cannot stall on a prompt.
        runTool(state, "unzip", QStringList{"-q", "-o", course().bundle, "-d", out}, course().home.path());
        state.PauseTiming();
        QDir(out).removeRecursively();
        state.ResumeTiming();
    }
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Generates the course before anything is timed; otherwise the first benchmark to call
    // course() would carry that cost.
    course();
    benchmark::RegisterBenchmark("BuildBundle", BM_BuildBundle)->Unit(benchmark::kMillisecond);
    // A tool that is not on the path is left out, so its absence does not show up as a failed
    // benchmark.
    if (!QStandardPaths::findExecutable("zip").isEmpty())
        benchmark::RegisterBenchmark("cli/zip_r", BM_ZipCli)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SemanticHash", BM_SemanticHash)->Unit(benchmark::kMillisecond);
    if (!QStandardPaths::findExecutable("sha256sum").isEmpty())
        benchmark::RegisterBenchmark("cli/sha256sum", BM_Sha256sumCli)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ImportBundle", BM_ImportBundle)->Unit(benchmark::kMillisecond);
    if (!QStandardPaths::findExecutable("unzip").isEmpty())
        benchmark::RegisterBenchmark("cli/unzip", BM_UnzipCli)->Unit(benchmark::kMillisecond);
    // Initialize takes the options it knows out of argv; anything left over is reported and ends
    // the program with 1 before a benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
