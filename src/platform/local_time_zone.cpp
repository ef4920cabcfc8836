#include "platform/local_time_zone.h"

#include <QByteArray>
#include <QtGlobal>

void pinLocalTimeZone()
{
#if defined(Q_OS_LINUX)
    // Qt reads ":/etc/localtime" as "the system zone" too.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", QByteArrayLiteral(":/etc/localtime"));
#endif
}
