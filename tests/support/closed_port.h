#pragma once

#include <QString>

// A port on 127.0.0.1 that refuses connections for as long as this object
// lives: the socket is bound but never listens, so no other test can take the
// port in the meantime (a probe that closes its port leaves that race open).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    int port() const { return m_port; }
    QString httpUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};
