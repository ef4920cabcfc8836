#pragma once

#include "db/tables.h"

// A copy of a recorded call with the present slots of `changes` replaced;
// a present slot holding no value sets a nullable field to none. The replay
// reader uses it to swap in decrypted texts.
LlmCall copyWith(const LlmCall &row, const LlmCallsCompanion &changes);
