#pragma once

#include "support/fake_backend_server.h"
#include "support/fake_provider_server.h"

#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>

// The stand-ins of scripts/standins.sh, as its program and the tests that
// walk every role through them build them: the backend stand-in with the
// accounts admin, teacher and student (passwords: the name followed by
// "-pass"), the public subject labels and the course "Fractions", which the
// teacher has published (bundle version 1) and the student has joined; the
// provider stand-in answering tutor turns, model lists, speech and
// transcription under a speech provider's path.
class StandIns {
public:
    struct Options {
        QString transcript = QStringLiteral("What is one third plus one sixth?");
        std::chrono::milliseconds transcriptionDelay{800};
        // 0: a free port.
        int backendPort = 0;
        int providerPort = 0;
    };

    explicit StandIns(const Options &options);
    StandIns() : StandIns(Options{}) {}

    FakeBackendServer backend;
    FakeProviderServer provider;

    qint64 adminId = 0;
    qint64 teacherId = 0;
    qint64 studentId = 0;
    qint64 courseId = 0;
    qint64 versionId = 0;
    // The course folder the teacher loads (the published course's files).
    QString courseFolder() const;
    // The provider's base URL: its path names a speech provider, so the
    // application offers speech with it.
    QString providerBaseUrl() const;
    // The settings that point the application at the stand-ins, as the
    // program prints them.
    QString settingsText() const;

private:
    void queueTutorAnswers();

    QTemporaryDir m_folder;
    int m_queued = 0;
    QTimer m_refill;
};
