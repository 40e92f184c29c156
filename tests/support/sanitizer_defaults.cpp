// Compiled into every test program (an interface source of fd_testsupport):
// the sanitizer runtimes ask these hooks for their options before reading
// ASAN_OPTIONS and the like, so a test program run by hand gets the same
// suppressions as under ctest, and the variables still override them.
#include "tests/support/sanitizer_options.h"

extern "C" {

__attribute__((used)) const char* __asan_default_options() {
    return FLEETDESK_ASAN_DEFAULTS;
}
__attribute__((used)) const char* __lsan_default_options() {
    return FLEETDESK_LSAN_DEFAULTS;
}
__attribute__((used)) const char* __ubsan_default_options() {
    return FLEETDESK_UBSAN_DEFAULTS;
}
__attribute__((used)) const char* __tsan_default_options() {
    return FLEETDESK_TSAN_DEFAULTS;
}

}  // extern "C"
