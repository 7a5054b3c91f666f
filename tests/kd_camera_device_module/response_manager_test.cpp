// The waiter of one command transfer, driven the way the USB driver's
// completion callback drives it, completions racing the wait included.
#include "UART_buffer.h"
#include "kernel_obj.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The module-wide kernel client the waiter logs through; none here.
std::unique_ptr<kernel_obj> kernel;

namespace {

using namespace std::chrono_literals;

void complete(Response_manager& waiter, bool error)
{
    USB_UART_callback_data record{&waiter, error};
    Response_manager::response_callback(&record);
}

TEST(Response_manager, ReportsTheCompletionOfItsOwnTransfer)
{
    struct Case {
        const char* name;
        bool complete_before_wait;
        bool error;
        bool wait_result;  // true = failed
    } cases[] = {
        {"completion during the wait", false, false, false},
        {"error during the wait", false, true, true},
        {"completion before the wait", true, false, false},
        {"error before the wait", true, true, true},
    };
    for (const auto& c : cases) {
        Response_manager waiter;
        waiter.timeout_ms = 2000;
        waiter.prepare();
        std::thread completer;
        if (c.complete_before_wait)
            complete(waiter, c.error);
        else
            completer = std::thread([&] {
                std::this_thread::sleep_for(20ms);
                complete(waiter, c.error);
            });
        EXPECT_EQ(waiter.wait_for_response(), c.wait_result) << c.name;
        if (completer.joinable())
            completer.join();
    }
}

TEST(Response_manager, NoCompletionTimesOutAndALateOneIsForgotten)
{
    Response_manager waiter;
    waiter.timeout_ms = 50;
    waiter.prepare();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waiter.wait_for_response());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // The timed-out transfer completes late; the next transfer's wait must
    // not take that completion for its own.
    complete(waiter, false);
    waiter.prepare();
    EXPECT_TRUE(waiter.wait_for_response());

    // A late completion that arrives after the next transfer was prepared,
    // before its own: still not taken for the next transfer's.
    Response_manager late;
    late.timeout_ms = 50;
    late.prepare();
    EXPECT_TRUE(late.wait_for_response());
    EXPECT_TRUE(late.outstanding());
    late.prepare();
    complete(late, false);
    EXPECT_TRUE(late.wait_for_response()) << "the earlier transfer's completion";
    EXPECT_TRUE(late.outstanding());
    complete(late, true);
    EXPECT_FALSE(late.outstanding());
    EXPECT_TRUE(late.wait_for_response()) << "its own, with an error";
    late.prepare();
    complete(late, false);
    EXPECT_FALSE(late.wait_for_response());
    // A refused submission owes no completion.
    late.prepare();
    late.withdraw();
    EXPECT_FALSE(late.outstanding());
    EXPECT_TRUE(late.await_outstanding(0ms));

    USB_UART_callback_data nobody{nullptr, true};
    Response_manager::response_callback(&nobody);
    Response_manager::response_callback(nullptr);
}

}  // namespace
