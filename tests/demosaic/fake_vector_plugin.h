// What the fake plug-ins and the test programs agree on.
#pragma once

// The value a fake plug-in writes into every interior output value; above
// any input sample the tests use, so it can never be a demosaiced value.
#define FAKE_PLUGIN_SSE_MARKER 0xFFF1
#define FAKE_PLUGIN_AVX2_MARKER 0xFFF2

// Exported by a test program (plug-in "sse" or "avx2"; event "initialize",
// "interior" or "terminate").
typedef void (*demosaic_test_plugin_event_fn)(const char* plugin, const char* event);
