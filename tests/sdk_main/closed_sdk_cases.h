// What every export answers while the SDK is closed (never opened, closed
// again, or failed to open). Shared by the test binaries with and without a
// kernel library.
#pragma once

#include <quorvane_unified_sdk_main.h>

#include <gtest/gtest.h>

#include <cstring>

inline void expect_closed_sdk_answers() {
    // A "handle" that would crash whoever looked through it.
    unsigned char poisoned[64];
    std::memset(poisoned, 0xff, sizeof poisoned);
    void* stale = poisoned;

    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qv_get_device_ids(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qv_get_device_ids(buffer, 0), 8);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(qv_get_device_ids(nullptr, 8), 16);

    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qv_get_device_module_ids(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qv_get_device_module_ids(buffer, 0), 15);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(qv_get_device_module_ids(nullptr, 8), 16);

    char module_name[] = "TEST_DEVICE_A";
    char device_id[] = "id1";
    void* handle = stale;
    EXPECT_EQ(qv_open_device(module_name, device_id, &handle), 9);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(qv_open_device(module_name, device_id, nullptr), 9);
    EXPECT_EQ(qv_open_device(nullptr, nullptr, &handle), 9);

    // No handle is open while the SDK is closed: a null one keeps its codes,
    // any other is refused as not open.
    EXPECT_EQ(qv_close_device(nullptr), 10);
    EXPECT_EQ(qv_close_device(stale), 5);

    char response[8];
    EXPECT_EQ(qv_get_data(stale, "cmd", 4, nullptr, 0, response, sizeof response, 0), 5);
    EXPECT_EQ(qv_get_data(stale, "cmd", 4, nullptr, 0, response, sizeof response, 1), 6);
    EXPECT_EQ(qv_get_data(nullptr, "cmd", 4, nullptr, 0, response, sizeof response, 0), 6);
    EXPECT_EQ(qv_set_data(stale, "cmd", 4, nullptr, 0, response, sizeof response), 5);
    EXPECT_EQ(qv_set_data(nullptr, "cmd", 4, nullptr, 0, response, sizeof response), 6);

    EXPECT_EQ(qv_device_module_get_data("TEST_DEVICE_A", "version", buffer, sizeof buffer), 6);
    EXPECT_EQ(qv_device_module_get_data(nullptr, nullptr, nullptr, 0), 6);
    EXPECT_EQ(qv_device_module_set_data("TEST_DEVICE_A", "x", nullptr, 0), 7);
    EXPECT_EQ(qv_device_module_set_data(nullptr, nullptr, nullptr, 0), 7);

    EXPECT_STREQ(qv_module_get_version(), "0.0.0.0");
    EXPECT_EQ(qv_close_sdk(), 0);
}
