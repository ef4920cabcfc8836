#include "app/graphics_warm_up.h"

#include <QLibraryInfo>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSGRendererInterface>

namespace {

// The QML plugins the window's imports load, below Qt's QML folder. The
// engine finds a library already loaded through a plugin loader of the same
// file and skips both the load and the symbol lookups; one missing here is
// only loaded later, as before.
constexpr const char *kWindowPlugins[] = {
    "QtQml/WorkerScript/workerscriptplugin",
    "QtQuick/Window/quickwindowplugin",
    "QtQuick/Layouts/qquicklayoutsplugin",
    "QtQuick/Templates/qtquicktemplates2plugin",
    "QtQuick/Controls/qtquickcontrols2plugin",
    "QtQuick/Controls/Basic/qtquickcontrols2basicstyleplugin",
    "QtQuick/Controls/Material/qtquickcontrols2materialstyleplugin",
    "QtQuick/Controls/Material/impl/qtquickcontrols2materialstyleimplplugin",
};

} // namespace

void GraphicsWarmUp::loadWindowPlugins()
{
    const QString qml = QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + QLatin1Char('/');
    for (const char *plugin : kWindowPlugins) {
        QPluginLoader loader(qml + QLatin1String(plugin));
        loader.instance();
    }
}

GraphicsWarmUp::GraphicsWarmUp()
{
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL)
        return;
    // The driver's load holds the dynamic loader's lock throughout (about a
    // hundred milliseconds with Mesa). Whatever else takes that lock waits
    // for it: loading a library, looking up a symbol, the first use of a
    // thread-local with a destructor on a thread. So the QML plugins are
    // loaded first, and the main thread's first regular expression match is
    // made here (its JIT stack is such a thread-local; the services'
    // start-up cleanup matches file names): the QML loader thread and the
    // main thread go on while the driver loads.
    loadWindowPlugins();
    QRegularExpression(QStringLiteral("^a+$")).match(QStringLiteral("aa"));
    // A context made and dropped off the main thread, as Qt Quick's render
    // thread makes its own: the driver stays loaded for the window's.
    m_thread.reset(QThread::create([] {
        QOpenGLContext context;
        context.create();
    }));
    m_thread->setObjectName(QStringLiteral("GraphicsWarmUp"));
    m_thread->start();
}

GraphicsWarmUp::~GraphicsWarmUp()
{
    wait();
}

void GraphicsWarmUp::wait()
{
    if (m_thread)
        m_thread->wait();
}
