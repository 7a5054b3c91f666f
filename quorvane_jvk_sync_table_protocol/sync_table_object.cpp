// Parameter names of a sync table object, their attributes and the
// calculation request.
#include "sync_table_object.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Ties a name users type to its index and its protected mark. Rows feed both the map and the
// listing, so a row whose attributes could not be fetched is still here but has no map entry.
struct Parameter_row {
    const char* name;
    _SYNC_TABLE_INDEX index;
    bool is_protected;
};

// In building order; also the order of the parameter list.
const Parameter_row parameter_table[] = {
    {"ver", FW_VERSION, false},
    {"hw_ver", HW_VERSION, false},
    {"model", HW_MODEL, false},
    {"sernum", SERIAL_NUMBER, false},
    {"name", CAMERA_NAME, false},
    {"camera_state", CAMERA_STATE, true},
    {"trigger_state", TRIGGER_STATE, true},
    {"exp", EXPOSURE_TIME, false},
    {"exp_actual", EXPOSURE_ACTUAL, false},
    {"readout_frequency", CLOCK_SPEED_IDX, false},
    {"h_size", H_SIZE, true},
    {"v_size", V_SIZE, true},
    {"hbin", H_BIN, false},
    {"vbin", V_BIN, false},
    {"x_roi_origin", H_ROI_ORIGIN, true},
    {"x_roi_length", H_ROI_PIXELS, true},
    {"y_roi_origin", V_ROI_ORIGIN, true},
    {"y_roi_length", V_ROI_PIXELS, true},
    {"nframes", FRAME_COUNT, false},
    {"current_frame", CURRENT_FRAME, false},
    {"hardware_trigger_mode", OP_MODE, false},
    {"gain", VGA_GAIN, false},
    {"blklvl", OB_LEVEL, false},
    {"cooling_mode", COOLING_MODE, false},
    {"NIR_boost", MZ_OPTION_MODE, false},
    {"reserved_1", RESERVED_1, false},
    {"reserved_2", RESERVED_2, false},
    {"reserved_3", RESERVED_3, false},
    {"reserved_4", RESERVED_4, false},
    {"taps", SENSOR_TAPS_IDX, false},
    {"calc_state", CALC_STATE, true},
    {"turbo_mode", TURBO_MODE, false},
    {"physical_pixel_size_um", PIXEL_SIZE, false},
    {"pixel_bit_depth", BITS_PER_PIXEL, false},
    {"pixel_size", BYTES_PER_PIXEL, false},
    {"calculated_frame_rate", FRAME_RATE, false},
    {"frametime", FRAME_TIME, false},
    {"sensor_readout_time", READOUT_TIME, false},
    {"camera_reset", CAMERA_RESET, false},
    {"hardware_trigger_polarity", HW_TRIG_POLARITY, true},
    {"software_trigger", SW_TRIG, false},
    {"x_ro_pixels", H_RO_PIXELS, false},
    {"reserved_5", RESERVED_5, false},
    {"reserved_6", RESERVED_6, false},
    {"y_ro_lines", V_RO_LINES, false},
    {"reserved_7", RESERVED_7, false},
    {"set_amp_filter", SET_AMP_FILTER, false},
    {"set_averaging_mode", SET_AVG_MODE, false},
    {"set_strobe_delay", SET_STROBE_DELAY, false},
    {"reserved_8", RESERVED_8, false},
    {"ccm[0][0]", CCM_1_1, true},
    {"ccm[0][1]", CCM_1_2, true},
    {"ccm[0][2]", CCM_1_3, true},
    {"ccm[1][0]", CCM_2_1, true},
    {"ccm[1][1]", CCM_2_2, true},
    {"ccm[1][2]", CCM_2_3, true},
    {"ccm[2][0]", CCM_3_1, true},
    {"ccm[2][1]", CCM_3_2, true},
    {"ccm[2][2]", CCM_3_3, true},
    {"ir_filter_type", IR_FILTER, false},
    {"color", CFA_TYPE, false},
    {"color_filter_phase", CFA_PHASE, false},
    {"output_color_space", CCM_OUTPUT_COLOR_SPACE, false},
    {"dwb[0][0]", DWB_1_1, true},
    {"dwb[0][1]", DWB_1_2, true},
    {"dwb[0][2]", DWB_1_3, true},
    {"dwb[1][0]", DWB_2_1, true},
    {"dwb[1][1]", DWB_2_2, true},
    {"dwb[1][2]", DWB_2_3, true},
    {"dwb[2][0]", DWB_3_1, true},
    {"dwb[2][1]", DWB_3_2, true},
    {"dwb[2][2]", DWB_3_3, true},
};
// Pins the row count, so adding or dropping a row means changing this number too. Names must stay
// unique: the map keeps the first entry of a name and ignores later ones.
static_assert(sizeof parameter_table / sizeof parameter_table[0] == 72, "72 parameter names");

// 50 polls with a 100 ms pause each bound a calculation at about 5 s, plus the time the reads
// themselves take.
constexpr int kCalcPolls = 50;
constexpr auto kCalcPollPause = std::chrono::milliseconds(100);

}  // namespace

SYNC_TABLE_PARAMETER::SYNC_TABLE_PARAMETER(_SYNC_TABLE_INDEX index_, bool is_protected_, kernel_obj* kernel_client_,
                                           SyncTable& table)
    : index(index_), attributes{}, kernel_client(kernel_client_), is_protected(is_protected_),
      attributes_failed(false) {
    // The record starts zeroed and is filled by the first fetch that succeeds. Only a second
    // failure sets attributes_failed, which makes the caller drop the entry instead of storing it.
    if (!table.GetAttribute(index, &attributes)) {
        STP_LOG_VIA(kernel_client, log_information, "Trying again!");
        attributes_failed = !table.GetAttribute(index, &attributes);
    }
}

// Answers from the stored copy, without an exchange. The match is exact, so "Min" or "min.x" ends
// in the error branch, and the 0 returned there looks the same as a genuine limit of 0.
int32_t SYNC_TABLE_PARAMETER::get_metadata(const char* property) const {
    if (std::strcmp(property, "min") == 0) {
        return attributes.min_value;
    }
    if (std::strcmp(property, "max") == 0) {
        return attributes.max_value;
    }
    if (std::strcmp(property, "default") == 0) {
        return attributes.default_value;
    }
    STP_LOG_VIA(kernel_client, log_error, "Unknown parameter property %s specified", property);
    return 0;
}

SYNC_TABLE_OBJECT::SYNC_TABLE_OBJECT(I_serial_interface* data_io, kernel_obj* client)
    : table(data_io), kernel_client(client) {}

// Runs one fetch after another over the channel, so the camera must already be answering when the
// object is made. A failed row costs its name only; the remaining rows are still tried.
bool SYNC_TABLE_OBJECT::initialize_parameter_conversion_table() {
    for (const Parameter_row& row : parameter_table) {
        add_parameter_conversion_table_entry(row.name, row.index, row.is_protected);
    }
    return true;
}

void SYNC_TABLE_OBJECT::add_parameter_conversion_table_entry(const char* name, _SYNC_TABLE_INDEX index,
                                                             bool is_protected) {
    // Built as a local first because the fetch happens in its constructor; the map then receives a
    // copy, and a failed one is simply discarded.
    SYNC_TABLE_PARAMETER parameter(index, is_protected, kernel_client, table);
    if (!parameter.attributes_failed) {
        parameters.emplace(name, parameter);
    }
}

// "exp.min" is looked up as "exp", "ccm[0][0]" has no dot and is taken whole, and ".min" gives an
// empty name that matches no row. The text must not be null. The returned pointer stays good while
// the object lives, because the map no longer changes after it is built.
const SYNC_TABLE_PARAMETER* SYNC_TABLE_OBJECT::find(const char* parameter_text) const {
    const char* dot = std::strchr(parameter_text, '.');
    const std::string name = dot ? std::string(parameter_text, static_cast<size_t>(dot - parameter_text))
                                 : std::string(parameter_text);
    const auto found = parameters.find(name);
    return found == parameters.end() ? nullptr : &found->second;
}

// Blocks the calling thread while it polls. No lock is held across the pauses, so other threads
// can run exchanges on the same table between two polls.
bool SYNC_TABLE_OBJECT::do_calc() {
    if (!table.Set(CALC_STATE, 1)) {
        STP_LOG_VIA(kernel_client, log_error, "Failed to set the calc parameter!");
        return false;
    }
    // Starts at a value other than 2, so reads that fail from the first poll on can never pass for
    // a finished calculation.
    int state = 1;
    for (int poll = 1; poll <= kCalcPolls; ++poll) {
        // A failed read leaves state as it was; the next poll reads again.
        table.Get(CALC_STATE, &state);
        // The pause comes before the test, so even a calculation that is done at once takes 100 ms
        // to report, and success on poll 49 comes after about 4.9 s.
        std::this_thread::sleep_for(kCalcPollPause);
        if (poll == kCalcPolls) {
            // The last poll's state is not looked at.
            STP_LOG_VIA(kernel_client, log_error, "Calc failed!");
            return false;
        }
        if (state == 2) {
            return true;
        }
    }
    // Reached only if kCalcPolls were set below 1; otherwise the loop returns by its last pass.
    return false;
}

// Walks the table instead of the map because an unordered_map has no stable order to show to
// users.
std::string SYNC_TABLE_OBJECT::listed_names() const {
    std::string text;
    for (const Parameter_row& row : parameter_table) {
        const auto found = parameters.find(row.name);
        // Leaves out names that were never stored, protected ones and those containing "reserved".
        // Being left out does not disable a name: "h_size" is protected and unlisted, yet find
        // still resolves it if its attributes were fetched.
        if (found == parameters.end() || found->second.is_protected || std::strstr(row.name, "reserved")) {
            continue;
        }
        text += row.name;
        text += ' ';
    }
    return text;
}
