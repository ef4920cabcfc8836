/*
 * Anchors the class's destructor here, out of line in this source file.
 */
#include "services/sync/sync_cycle_events.h"

SyncCycleEvents::~SyncCycleEvents() = default;
