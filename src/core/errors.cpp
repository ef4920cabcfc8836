/*
 * Turns failures into text for the user: a caught exception is worded by its dynamic type, and the
 * two messages for failed writes share a helper that adds the cause and the full stop.
 */
#include "core/errors.h"

QString describeError(const std::exception &error)
{
    if (auto *state = dynamic_cast<const StateError *>(&error))
        return QStringLiteral("Bad state: ") + state->message();
    if (auto *format = dynamic_cast<const FormatException *>(&error))
        return QStringLiteral("FormatException: ") + format->message();
    // Must come after the two casts above: both types derive from AppException and would lose
    // their prefix here.
    if (auto *app = dynamic_cast<const AppException *>(&error))
        return app->message();
    return QString::fromUtf8(error.what());
}

namespace {
QString withCause(QString text, const QString &cause)
{
    if (!cause.isEmpty())
        text += QStringLiteral(" (") + cause + u')';
    return text + u'.';
}
} // namespace

QString diskFullMessage(const QString &folder, const QString &cause)
{
    // The cause is joined after arg(), so a "%1" inside the system's text stays as it is.
    return withCause(QStringLiteral("The disk is full: nothing more can be written to the folder \"%1\"; free some "
                                    "space and try again")
                         .arg(folder),
                     cause);
}

QString folderNotWritableMessage(const QString &folder, const QString &cause)
{
    return withCause(QStringLiteral("The folder \"%1\" cannot be written to: it is read-only or belongs to another "
                                    "user")
                         .arg(folder),
                     cause);
}
