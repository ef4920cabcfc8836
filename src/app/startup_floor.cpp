// The floor for the start-up figures: a bare Qt Quick window in the style of
// the application (Material, full screen) with one label. It links Qt only,
// as a bare window would; scripts/measure-startup.py times it from outside,
// and the same probe line as the application's is printed here by hand.
//
// Built with BRIGHTLORE_FLOOR_REQUIRED it is the same window doing, once
// drawn, the least that signing in cannot do without: the UI font, a
// password hash and a sealed record (OpenSSL), a database in write-ahead mode
// (SQLite) and one request to the backend (Qt Network). Set beside the
// application, it tells the memory those parts take in any program from the
// memory of the application's own code and pages.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef BRIGHTLORE_FLOOR_REQUIRED
#include <QDir>
#include <QFile>
#include <QFont>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

namespace {
// The application's UI font and its stand-ins, in its order.
const QStringList kFontFamilies{QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
                                QStringLiteral("Noto Sans CJK SC"),   QStringLiteral("Source Han Sans SC"),
                                QStringLiteral("PingFang SC"),        QStringLiteral("SimHei")};

bool useCrypto()
{
    unsigned char key[32], iv[12], sealed[64], tag[16];
    int n = 0, tail = 0;
    if (PKCS5_PBKDF2_HMAC("floor", 5, reinterpret_cast<const unsigned char *>("salt"), 4, 1000, EVP_sha256(),
                          sizeof key, key)
            != 1
        || RAND_bytes(iv, sizeof iv) != 1)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1
                    && EVP_EncryptUpdate(ctx, sealed, &n, reinterpret_cast<const unsigned char *>("record"), 6) == 1
                    && EVP_EncryptFinal_ex(ctx, sealed + n, &tail) == 1
                    && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool useDatabase()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(folder);
    sqlite3 *db = nullptr;
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QStringLiteral("floor.sqlite")));
    bool ok = sqlite3_open(path.constData(), &db) == SQLITE_OK
              && sqlite3_exec(db,
                              "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                              "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
                              "INSERT OR IGNORE INTO users(name) VALUES('student');"
                              "SELECT id FROM users WHERE name='student';",
                              nullptr, nullptr, nullptr)
                     == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}
} // namespace
#endif

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
#ifdef BRIGHTLORE_FLOOR_REQUIRED
    QCoreApplication::setApplicationName(QStringLiteral("BrightloreFloor"));
    QFont::insertSubstitutions(kFontFamilies.first(), kFontFamilies.mid(1));
    QFont font = QGuiApplication::font();
    font.setFamilies(kFontFamilies);
    QGuiApplication::setFont(font);
#endif
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            visible: false
            Material.theme: Material.Light
            Material.primary: Material.Teal
            Material.accent: Material.Teal
            Label { anchors.centerIn: parent; text: "Brightlore" }
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window)
        return 1;
    if (QScreen *screen = window->screen())
        window->setGeometry(screen->geometry());
    window->showFullScreen();
    bool ok = false;
    const qint64 t0 = qEnvironmentVariable("BRIGHTLORE_STARTUP_T0").toLongLong(&ok);
    // As the application's probe: the process may end at its first frame, so
    // that the work up to it can be counted from outside.
    const bool thenExit = !qEnvironmentVariableIsEmpty("BRIGHTLORE_STARTUP_EXIT");
    if (ok)
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [t0, thenExit] {
                timespec ts{};
                clock_gettime(CLOCK_REALTIME, &ts);
                std::fprintf(stderr, "startup bare window: first frame %.1f ms\n",
                             double(qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec - t0) / 1e6);
                std::fflush(stderr);
                if (thenExit)
                    std::_Exit(0);
            },
            Qt::ConnectionType(Qt::DirectConnection | Qt::SingleShotConnection));
#ifdef BRIGHTLORE_FLOOR_REQUIRED
    // After the first frame, as the application signs in after its own.
    QNetworkAccessManager network;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &network,
        [&network] {
            if (!useCrypto() || !useDatabase())
                std::fprintf(stderr, "startup floor: OpenSSL or SQLite failed\n");
            const QUrl backend(qEnvironmentVariable("BRIGHTLORE_BACKEND_URL"));
            if (!backend.isValid() || backend.isEmpty())
                return;
            QNetworkReply *reply = network.get(QNetworkRequest(backend.resolved(QUrl(QStringLiteral("/api/health")))));
            QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
#endif
    return app.exec();
}
