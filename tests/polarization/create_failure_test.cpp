// Processor creation that fails while allocating: the two failure records
// (no "ERROR: " prefix) and their codes, with *handle left alone. This
// binary replaces the global allocation functions so that one chosen
// allocation throws; the library's `new` binds to them like any other.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "jvk_logger_test.h"
#include "quorvane_jvk_polarization_processor.h"

namespace {

// What the next allocation throws: 0 nothing, 1 std::bad_alloc, 2 an int.
// One-shot, so the library's own logging afterwards allocates normally.
int fail_next_allocation = 0;

}  // namespace

void* operator new(std::size_t size) {
    const int failure = fail_next_allocation;
    fail_next_allocation = 0;
    if (failure == 1) {
        throw std::bad_alloc();
    }
    if (failure == 2) {
        throw 42;
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// GCC takes the free() inside a replacement operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

const char* const module_id = "QUORVANE_JVK_POLARIZATION_PROCESSOR";

TEST(PolarizationCreateFailure, AllocationFailuresAreLoggedWithoutPrefixAndReturnTheirCodes) {
    ASSERT_EQ(qv_polarization_processor_module_initialize(), 0);
    struct Case {
        int failure;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {1, 3, "Memory allocation failure when trying to create a polar processor instance!"},
        {2, 1, "An unknown error occurred when trying to create a polar_processor instance!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        jvk_test_clear();
        void* handle = reinterpret_cast<void*>(0x1);
        fail_next_allocation = c.failure;
        const int code = qv_polarization_processor_create_polarization_processor(&handle);
        ASSERT_EQ(fail_next_allocation, 0) << "create allocated nothing";
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(handle, reinterpret_cast<void*>(0x1)) << "*handle written on failure";
        const auto records = jvk_test_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].module_id, module_id);
        EXPECT_EQ(records[0].priority, 0);
        EXPECT_EQ(records[0].text, c.text);
        EXPECT_EQ(records[0].function, "qv_polarization_processor_create_polarization_processor");
    }
    // With allocation working again, creation succeeds and logs nothing.
    jvk_test_clear();
    void* handle = nullptr;
    ASSERT_EQ(qv_polarization_processor_create_polarization_processor(&handle), 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(jvk_test_records().empty());
    EXPECT_EQ(qv_polarization_processor_destroy_polarization_processor(handle), 0);
    EXPECT_EQ(qv_polarization_processor_module_terminate(), 0);
}

}  // namespace
