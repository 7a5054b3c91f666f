// Lookup tables: creation, data access, in-place application, destruction.
#include "quorvane_jvk_LUT.h"

#include <cpu_features.h>
#include <processing_logger.h>

#include <cstdint>
#include <memory>
#include <new>

// Keeps each table as a heap object behind an opaque handle and maps samples through it with a
// plain scalar loop. The logger holder is shared by the exports and doubles as the module's state:
// while it is empty, creation, data access, application and destruction give up early. Terminate
// frees no tables, so each one has to be destroyed before the last terminate, after which
// qv_destroy_LUT returns without freeing.
QV_DEFINE_LOGGER;

namespace {

constexpr const char* MODULE_NAME = "QUORVANE_JVK_LUT";

struct LUT_instance {
    uint32_t* data = nullptr;  // owning, `count` entries
    bool flag = false;         // kept for the creator's caller; read by nothing here
    unsigned int count = 0;    // entries, so that application never reads past the table
};

bool initialized() { return logger.get() != nullptr; }

void* create_LUT_impl(unsigned int count, bool flag) {
    if (!initialized()) {
        return nullptr;
    }
    if (count == 0) {
        QV_LOG_ERROR("create_LUT_impl", "A zero byte LUT size is invalid!");
        return nullptr;
    }
    try {
        // The unique_ptr owns the struct until the entry array exists too: if new[] throws, the
        // struct is freed and the catch blocks turn the exception into null, so it does not cross
        // the C interface.
        auto instance = std::make_unique<LUT_instance>();
        instance->data = new uint32_t[count];  // left uninitialized: the user fills it
        instance->flag = flag;
        instance->count = count;
        return instance.release();
    } catch (const std::bad_alloc&) {
        QV_LOG_ERROR_TEXT("create_LUT_impl", "Memory allocation failure while trying to create a LUT instance!");
    } catch (...) {
        QV_LOG_ERROR_TEXT("create_LUT_impl", "An unknown error occurred while trying to create a LUT instance.");
    }
    return nullptr;
}

}  // namespace

QV_LUT_API int qv_LUT_module_initialize(void) {
    logger.acquire(MODULE_NAME);
    return 0;
}

QV_LUT_API int qv_LUT_module_terminate(void) {
    logger.release();
    return 0;
}

QV_LUT_API void* qv_create_LUT(unsigned int count) { return create_LUT_impl(count, cpu_features().avx2); }

QV_LUT_API void* qv_create_LUT_test(unsigned int count, int flag) { return create_LUT_impl(count, flag != 0); }

QV_LUT_API uint32_t* qv_get_LUT_data(void* handle) {
    if (!initialized()) {
        return nullptr;
    }
    if (!handle) {
        QV_LOG_ERROR(__func__, "The specified LUT handle is NULL!");
        return nullptr;
    }
    return static_cast<LUT_instance*>(handle)->data;
}

QV_LUT_API int qv_LUT_transform_16(void* handle, uint16_t* buffer, int count) {
    if (!initialized()) {
        return QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED;
    }
    if (!handle) {
        QV_LOG_ERROR(__func__, "The specified LUT handle is NULL!");
        return QV_PROCESSING_ERROR_NULL_HANDLE;
    }
    if (!buffer) {
        QV_LOG_ERROR(__func__, "The specified buffer pointer is NULL!");
        return QV_PROCESSING_ERROR_NULL_INPUT_BUFFER;
    }
    const LUT_instance& table = *static_cast<const LUT_instance*>(handle);
    // A zero or negative count runs no pass and still returns success.
    for (int i = 0; i < count; ++i) {
        const uint16_t v = buffer[i];
        // The bound is tested before indexing: with 256 entries, sample 255 reads data[255] and
        // sample 256 gives 0. An entry of 0x12345 is stored as 0x2345.
        buffer[i] = v < table.count ? static_cast<uint16_t>(table.data[v]) : 0;
    }
    return QV_PROCESSING_ERROR_NONE;
}

QV_LUT_API int qv_destroy_LUT(void* handle) {
    if (!initialized()) {
        return QV_PROCESSING_ERROR_MODULE_NOT_INITIALIZED;
    }
    if (!handle) {
        QV_LOG_ERROR(__func__, "The specified LUT handle is NULL!");
        return QV_PROCESSING_ERROR_NULL_HANDLE;
    }
    LUT_instance* instance = static_cast<LUT_instance*>(handle);
    // The struct has no destructor that frees the array, so the array goes first, while its
    // pointer can still be read.
    delete[] instance->data;
    delete instance;
    return QV_PROCESSING_ERROR_NONE;
}
