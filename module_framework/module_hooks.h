// The seven hooks every module library defines itself.
//
// Usage: a module library links `qv_module_protocol` (the seventeen protocol
// exports and the table accessors; it brings `qv_module_client` along) and
// defines the seven functions below with exactly these signatures, at
// namespace scope and with C++ linkage (they stay hidden; the exports call
// them). A typical module_specific_init calls replace_kernel_client(), then
// replace_containers(), then initialize_module_function_table() and
// initialize_module_attribute_table(), then its own start-up, and returns 0
// or its failure code; module_specific_uninit runs its own teardown, then
// containers.reset() and kernel.reset(), and returns 0. The function table
// is filled with containers->add_function<fn_t>(name, prototype, description,
// &fn), fn_t being the published pointer type of the entry (the build fails
// when fn's definition has another type).
// Each module then needs only qv_add_library(...) and
// qv_check_exports(<target> ${QV_MODULE_PROTOCOL_EXPORTS}) (or its own list
// when it exports more). The hooks run on the thread that initializes or
// uninitializes the module; the protocol never runs two of them at once for
// one client, but takes no lock of its own.
#pragma once

#include "common_module_functions.h"

#include <memory>

class kernel_obj;

// Static texts of the module (type "CORE", "DRIVER", "DEVICE", "PROTOCOL";
// the name doubles as the module id of the kernel client's logger; version
// "BUILD_VERSION").
const char* get_module_type();
const char* get_module_name();
const char* get_module_version();

// First initialization only: 0 = success, anything else is handed back once
// by qv_module_initialize (the module still counts as initialized).
int module_specific_init();
// Last uninitialization only: its result is handed back by
// qv_module_uninitialize.
int module_specific_uninit();
// Append the module's entries, in table order, to *containers (which exists
// when they are called).
void initialize_module_function_table();
void initialize_module_attribute_table();

// Every module but the kernel: its client of the kernel, created by
// module_specific_init, destroyed by module_specific_uninit (and at library
// unload if still held). The kernel does not have it.
extern std::unique_ptr<kernel_obj> kernel;

// kernel = a new kernel_obj(get_module_name(), ""); the previous client is
// destroyed only after the new one exists, so the kernel library stays
// loaded across the replacement. The client is not tested for failure.
void replace_kernel_client();

// containers = a fresh, empty table set; a previous set is destroyed.
void replace_containers();
