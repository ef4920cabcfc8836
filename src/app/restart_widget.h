#pragma once

#include <functional>

// Rebuilds the whole application (services and every screen) inside the
// running process; used after a database restore. The bootstrap installs the
// handler; without one, restartApp does nothing.
class RestartWidget {
public:
    static void restartApp();
    static void setHandler(std::function<void()> handler);
};
