// A client whose module library opened while "libpthread.so.0" did not: it
// never initialized the module, so its destructor must not uninitialize it
// (that would take another client's count and drop that client's tables).
#include "fixture_access.h"

#include <module_obj.h>

#include <cstring>
#include <memory>

namespace {
bool refuse_thread_library = false;
}

// Interposes the loader's dlopen for this binary: refuses the thread library
// while the flag is set, forwards everything else.
extern "C" void* dlopen(const char* file, int mode) {
    static auto real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    if (refuse_thread_library && file && std::strcmp(file, "libpthread.so.0") == 0) {
        return nullptr;
    }
    return real(file, mode);
}

namespace {

TEST(ClientWithoutThreadLibrary, DoesNotUninitializeWhatItNeverInitialized) {
    Fixture_module fixture;
    fixture.open();
    const int init0 = fixture.init_calls(), uninit0 = fixture.uninit_calls();

    auto first = std::make_unique<module_obj>(FIXTURE_MODULE);
    ASSERT_FALSE(first->failed);
    EXPECT_EQ(fixture.init_calls(), init0 + 1);

    refuse_thread_library = true;
    auto second = std::make_unique<module_obj>(FIXTURE_MODULE);
    refuse_thread_library = false;
    EXPECT_TRUE(second->failed);
    EXPECT_EQ(second->thread_library, nullptr);
    EXPECT_NE(second->module_library, nullptr);
    EXPECT_EQ(fixture.init_calls(), init0 + 1) << "initialize is not called without the thread library";

    second.reset();
    EXPECT_EQ(fixture.uninit_calls(), uninit0) << "the failed client took the other client's count";
    EXPECT_NE(first->get_function("second"), nullptr) << "the first client lost its module's tables";

    first.reset();
    EXPECT_EQ(fixture.uninit_calls(), uninit0 + 1);
    fixture.close();
}

}  // namespace
