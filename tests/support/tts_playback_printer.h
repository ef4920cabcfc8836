#pragma once

// How QCOMPARE prints a playback state. It specialises a QTest template, which
// only global scope may do, so it lives here rather than in a test source.

#include "services/speech/tts_service.h"

#include <QtTest>

namespace QTest {
template <>
inline char *toString(const TtsPlaybackState &s)
{
    return qstrdup(QStringLiteral("{id %1, pos %2, dur %3, playing %4, paused %5}")
                       .arg(s.messageId ? QString::number(*s.messageId) : QStringLiteral("-"))
                       .arg(s.position.count())
                       .arg(s.duration ? QString::number(s.duration->count()) : QStringLiteral("-"))
                       .arg(s.isPlaying)
                       .arg(s.isPaused)
                       .toUtf8()
                       .constData());
}
} // namespace QTest
