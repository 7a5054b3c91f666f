// The object behind a handle of the protocol module: a SyncTable and the map
// from parameter names ("exp", "ccm[0][0]") to sync table indexes, built once
// when the object is made and read-only afterwards (lookups take no lock).
#pragma once

#include "sync_table_internal.h"

#include <string>
#include <unordered_map>

struct SYNC_TABLE_PARAMETER {
    // Fetches the attribute record through table, retrying once.
    SYNC_TABLE_PARAMETER(_SYNC_TABLE_INDEX index, bool is_protected, kernel_obj* kernel_client, SyncTable& table);

    // "min", "max" or "default" of the attributes fetched at creation; any
    // other property logs an error and gives 0.
    int32_t get_metadata(const char* property) const;

    _SYNC_TABLE_INDEX index;
    SYNC_TABLE_ENTRY attributes;   // copy made at creation, never refreshed
    kernel_obj* kernel_client;
    bool is_protected;
    bool attributes_failed;        // both fetches failed: never stored
};

struct SYNC_TABLE_OBJECT {
    SYNC_TABLE_OBJECT(I_serial_interface* data_io, kernel_obj* client);

    // Builds the map from the parameter table; true even when names are
    // missing (those whose attributes could not be fetched).
    bool initialize_parameter_conversion_table();
    void add_parameter_conversion_table_entry(const char* name, _SYNC_TABLE_INDEX index, bool is_protected);

    // The parameter named by the text before the first '.', or null.
    const SYNC_TABLE_PARAMETER* find(const char* parameter_text) const;

    // The calculation request: CALC_STATE set to 1, then polled until it
    // reads 2 (49 polls tested, 100 ms apart).
    bool do_calc();

    // The list of names offered to users: unprotected, not "reserved", in
    // the parameter table's order, each followed by one blank.
    std::string listed_names() const;

    // First, so that the handle also serves as the SyncTable.
    SyncTable table;
    std::unordered_map<std::string, SYNC_TABLE_PARAMETER> parameters;
    kernel_obj* kernel_client;
};
