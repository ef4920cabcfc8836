#include "app/graphics_warm_up.h"

#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>

GraphicsWarmUp::GraphicsWarmUp()
{
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL)
        return;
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
