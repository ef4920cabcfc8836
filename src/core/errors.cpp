#include "core/errors.h"

QString describeError(const std::exception &error)
{
    if (auto *state = dynamic_cast<const StateError *>(&error))
        return QStringLiteral("Bad state: ") + state->message();
    if (auto *format = dynamic_cast<const FormatException *>(&error))
        return QStringLiteral("FormatException: ") + format->message();
    if (auto *app = dynamic_cast<const AppException *>(&error))
        return app->message();
    return QString::fromUtf8(error.what());
}
