#pragma once

#include <QByteArray>
#include <QtGlobal>

// Backend answers of the size a large real account gets, in the shapes the
// backend sends: the catalogue of many courses, a teacher's download manifest
// of many students, a first pull's fetch of whole encrypted sessions.
namespace LargeAnswers {

struct Answer {
    QByteArray body;
    // Records listed, by list: the catalogue has only the first.
    qint64 sessions = 0;
    qint64 chunks = 0;
    qint64 rows = 0;
};

// About `bytes` bytes each (never less).
Answer catalogue(qint64 bytes);
Answer manifest(qint64 bytes);
Answer fetch(qint64 bytes);

} // namespace LargeAnswers
