// Control and observation of the fake color plug-ins (test fixture): the
// test opens the fake by its file name (the same copy the core loads) and
// binds fake_color_plugin_state.
#pragma once

#include <color_processing_plugin.h>

struct Fake_plugin_state {
    // Behaviour, set by the test before the call it concerns.
    int initialize_result = 0;
    int transform_result = 0;   // pixels reported done; FAKE_ALL_PIXELS for all of them
    int extra_written = 0;      // marker pixels written past the reported count
    // Observations.
    int initialize_calls = 0;
    int terminate_calls = 0;
    int transform_8_bit_calls = 0;
    int transform_16_bit_calls = 0;
    Transform_arguments<uint16_t> last_record{};  // output pointer cast for 8-bit calls
    int last_input_table_end[3] = {0, 0, 0};      // entry 65535 of each enabled input table
};

constexpr int FAKE_ALL_PIXELS = -1000;
constexpr uint16_t FAKE_MARKER = 0xA5A5;

using fake_color_plugin_state_fn = Fake_plugin_state* (*)();
