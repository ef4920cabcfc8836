#pragma once

#include <QThread>

#include <memory>

// Loads the graphics driver on a thread of its own while the main thread sets
// up the QML engine, builds the services and serves the QML loader thread.
// Without it the first window loads the driver on the main thread (with Mesa
// that is libLLVM, about a hundred milliseconds), and everything else on that
// thread waits. Only when Qt Quick will draw with OpenGL; the software
// renderer needs no driver. Failing changes nothing: the window loads the
// driver as before and reports what it cannot do. Nothing else may use the
// graphics stack until wait() has returned.
class GraphicsWarmUp {
public:
    GraphicsWarmUp();
    // Waits for the thread.
    ~GraphicsWarmUp();
    GraphicsWarmUp(const GraphicsWarmUp &) = delete;
    GraphicsWarmUp &operator=(const GraphicsWarmUp &) = delete;

    void wait();

    // Loads the QML plugins the window's imports need (the constructor does
    // so before the driver): afterwards the window's types load no library.
    static void loadWindowPlugins();

private:
    std::unique_ptr<QThread> m_thread;
};
