#pragma once

// How long a test waits on a condition before calling it hung. It only ends
// a test that would never finish: a loaded machine may take long, so no
// waiting test relies on a shorter figure.
constexpr int kHangLimitMs = 240'000;
