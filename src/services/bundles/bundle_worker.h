#pragma once

#include "core/worker_thread.h"

// Course bundle work runs on the shared worker thread helper.
namespace BundleWorker = WorkerThread;
