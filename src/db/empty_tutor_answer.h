#pragma once

#include "db/tables.h"

// A tutor row is written empty before the model is asked and filled when the
// answer is stored: one still empty outside a running turn is an answer that
// never arrived (the program ended, or the turn failed). It is no part of the
// dialogue the model is shown.
inline bool isEmptyTutorAnswer(const ChatMessage &message)
{
    return message.role == QLatin1String("assistant") && message.content.trimmed().isEmpty()
           && message.rawContent.value_or(QString()).trimmed().isEmpty()
           && message.parsedJson.value_or(QString()).trimmed().isEmpty();
}
