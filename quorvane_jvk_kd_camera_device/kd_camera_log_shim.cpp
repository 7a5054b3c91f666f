/*
 * Formats printf-style log text and passes it to a logger whose functions are looked up at run
 * time. t_log_module_initialize fetches three function pointers through the module and then
 * obtains _logger; until that has succeeded, t_log drops its messages. t_log turns its arguments
 * into one bounded text with format_text, which splits the format into single conversions and has
 * append_one print each. t_log_module_uninitialize releases the logger and clears the pointers,
 * which silences t_log again. No lock guards this shared state, so binding and unbinding must not
 * overlap with logging.
 */
#include "kd_camera_log_shim.h"

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>

// Supplied by the process that uses the shim. Weak: the library loads (even
// with immediate binding) without them, and the shim then stays unbound.
extern "C" void* t_get_module_func(void* module, const char* name) __attribute__((weak));
extern "C" void t_unload_module(void* module) __attribute__((weak));

namespace {

// Limit in characters without the NUL, for a single conversion as well as for the whole text.
constexpr std::size_t max_text = 1023;

// One conversion formatted by the C library; the result, cut to the text's
// limit, appended to out. spec is one conversion built by format_text with
// the length modifier that matches T, hence not a literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void append_one(std::string& out, const std::string& spec, T value)
{
    char piece[max_text + 1];
    int n = std::snprintf(piece, sizeof piece, spec.c_str(), value);
    // snprintf returns the length the full result would have had, so a result of 5000 characters
    // gives n = 5000 while piece holds only 1023. A negative n means the conversion failed, and
    // nothing is appended.
    if (n > 0)
        out.append(piece, std::size_t(n) < sizeof piece ? std::size_t(n) : max_text);
}
#pragma GCC diagnostic pop

// printf-style formatting with the standard conversions, except that a null
// string argument prints "null" and NaN and infinities print "NaN", "Inf"
// and "-Inf". %n writes nothing. Stops once the text is longer than needed.
std::string format_text(const char* format, va_list args)
{
    std::string out;
    const char* p = format;
    while (*p && out.size() <= max_text) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        std::string spec = "%";
        // strchr also finds the terminating NUL of its search string, so without the test of *p
        // this loop would run past the end of the format.
        while (*p && std::strchr("-+ #0", *p))
            spec += *p++;
        if (*p == '*') {
            // A negative width needs no special case: -8 yields "%-8", which the C library reads
            // as the '-' flag with width 8.
            spec += std::to_string(va_arg(args, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                spec += *p++;
        }
        if (*p == '.') {
            spec += *p++;
            if (*p == '*') {
                int precision = va_arg(args, int);
                spec += std::to_string(precision < 0 ? 0 : precision);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    spec += *p++;
            }
        }
        std::string length;
        while (*p && std::strchr("hljztLq", *p))
            length += *p++;
        char conversion = *p;
        if (!conversion) {
            // The format ended inside a conversion: the unfinished piece is copied as it stands,
            // so "100%" prints "100%".
            out.append(start);
            break;
        }
        ++p;
        std::string full = spec + length + conversion;
        switch (conversion) {
        // The type given to va_arg must match what the caller passed, or this and later arguments
        // are misread. "h" and "hh" take the int branch because char and short are promoted to int
        // in a variable argument list; the modifier stays in the spec, so snprintf still narrows
        // the value.
        case 'd':
        case 'i':
            if (length == "l")
                append_one(out, full, va_arg(args, long));
            else if (length == "ll" || length == "q")
                append_one(out, full, va_arg(args, long long));
            else if (length == "j")
                append_one(out, full, va_arg(args, intmax_t));
            else if (length == "z")
                append_one(out, full, va_arg(args, ssize_t));
            else if (length == "t")
                append_one(out, full, va_arg(args, ptrdiff_t));
            else
                append_one(out, full, va_arg(args, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (length == "l")
                append_one(out, full, va_arg(args, unsigned long));
            else if (length == "ll" || length == "q")
                append_one(out, full, va_arg(args, unsigned long long));
            else if (length == "j")
                append_one(out, full, va_arg(args, uintmax_t));
            else if (length == "z")
                append_one(out, full, va_arg(args, size_t));
            else if (length == "t")
                append_one(out, full, va_arg(args, ptrdiff_t));
            else
                append_one(out, full, va_arg(args, unsigned int));
            break;
        case 'c':
            append_one(out, full, va_arg(args, int));
            break;
        case 's':
            if (length == "l") {
                const wchar_t* text = va_arg(args, const wchar_t*);
                if (text)
                    append_one(out, full, text);
                else
                    append_one(out, spec + 's', "null");
            } else {
                const char* text = va_arg(args, const char*);
                append_one(out, full, text ? text : "null");
            }
            break;
        case 'p':
            append_one(out, full, va_arg(args, void*));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // A double widens to long double without loss, so one variable serves both cases and
            // the cast back below restores the exact value.
            long double value = length == "L" ? va_arg(args, long double) : va_arg(args, double);
            if (std::isnan(value) || std::isinf(value)) {
                // The width and the '-' flag still apply; the text replaces the number.
                std::string text_spec = "%";
                // Copying ends at the '.', since a precision would cut the replacement text:
                // "%-8.3f" becomes "%-8s", whereas "%-8.3s" would shorten "-Inf" to "-In".
                for (char c : spec.substr(1))
                    if (c == '-' || (c >= '0' && c <= '9'))
                        text_spec += c;
                    else if (c == '.')
                        break;
                const char* text = std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf");
                append_one(out, text_spec + 's', text);
            } else if (length == "L") {
                append_one(out, full, value);
            } else {
                append_one(out, full, static_cast<double>(value));
            }
            break;
        }
        // The pointer is still taken from the list so that the conversions after it get their own
        // arguments.
        case 'n':
            (void)va_arg(args, void*);
            break;
        case '%':
            out += '%';
            break;
        default:
            // An unknown conversion is copied literally, and no value is taken for it.
            out.append(start, std::size_t(p - start));
            break;
        }
    }
    // The loop can overshoot, because a last conversion may add up to 1023 characters to a text
    // already 1023 long.
    if (out.size() > max_text)
        out.resize(max_text);
    return out;
}

}  // namespace

// Once an initialize or uninitialize call has returned, these three pointers are either all set or
// all null.
void* (*kernel_get_logger)(const char*, const char*) = nullptr;
void* (*kernel_free_logger)(const char*, const char*) = nullptr;
void (*kernel_log_trace)(void*, const char*, int, const char*, const char*) = nullptr;
void* _logger = nullptr;

// Returns 1 when all three functions were found and 0 otherwise. The result does not tell whether
// get_logger delivered a logger; t_log checks _logger itself.
int t_log_module_initialize(void* module, const char* module_id, const char* group_id)
{
    // An undefined weak function has a null address, so this test must come before the call.
    if (!t_get_module_func)
        return 0;
    auto get_function = reinterpret_cast<void* (*)(const char*)>(t_get_module_func(module, "qv_get_function"));
    if (!get_function)
        return 0;
    kernel_get_logger = reinterpret_cast<void* (*)(const char*, const char*)>(get_function("get_logger"));
    if (!kernel_get_logger) {
        kernel_free_logger = nullptr;
        kernel_log_trace = nullptr;
        return 0;
    }
    kernel_free_logger = reinterpret_cast<void* (*)(const char*, const char*)>(get_function("free_logger"));
    if (!kernel_free_logger) {
        kernel_get_logger = nullptr;
        kernel_log_trace = nullptr;
        return 0;
    }
    kernel_log_trace =
        reinterpret_cast<void (*)(void*, const char*, int, const char*, const char*)>(get_function("log_trace"));
    if (!kernel_log_trace) {
        if (t_unload_module)
            t_unload_module(module);
        kernel_get_logger = nullptr;
        kernel_free_logger = nullptr;
        return 0;
    }
    _logger = kernel_get_logger(module_id, group_id);
    return 1;
}

// The logger is released by its two identifiers, not through _logger, so pass the same pair as to
// t_log_module_initialize. When nothing is bound the release is skipped and the result is still 1.
int t_log_module_uninitialize(const char* module_id, const char* group_id)
{
    if (kernel_free_logger)
        kernel_free_logger(module_id, group_id);
    kernel_get_logger = nullptr;
    kernel_free_logger = nullptr;
    // With this pointer null, t_log returns early and does not use the released logger.
    kernel_log_trace = nullptr;
    return 1;
}

void t_log(char* file, char* function, int line, char* format, ...)
{
    // Checked before any formatting, so an unbound shim costs little and a null format is never
    // read.
    if (!_logger || !kernel_log_trace || !format)
        return;
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    // The kernel function takes line before function, unlike t_log. The text lives only until
    // t_log returns.
    kernel_log_trace(_logger, file, line, function, text.c_str());
}

// Accepts the arguments of a log call and discards them; nothing is formatted or written.
void log_func(char* /*format*/, ...)
{
}
