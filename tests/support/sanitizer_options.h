// The sanitizer options of the test programs and of every program they
// start: halt on undefined behaviour with a stack, and the suppression files
// of the toolkit's libraries (tests/sanitizers). String literals, because the
// runtimes read them before any constructor runs. FLEETDESK_SANITIZER_DIR is
// the absolute path of tests/sanitizers, set by tests/CMakeLists.txt.
#pragma once

#ifndef FLEETDESK_SANITIZER_DIR
#error "FLEETDESK_SANITIZER_DIR must name tests/sanitizers"
#endif

#define FLEETDESK_ASAN_DEFAULTS "detect_leaks=1"
#define FLEETDESK_LSAN_DEFAULTS \
    "suppressions=" FLEETDESK_SANITIZER_DIR "/lsan.supp:print_suppressions=0"
#define FLEETDESK_UBSAN_DEFAULTS "print_stacktrace=1:halt_on_error=1"
#define FLEETDESK_TSAN_DEFAULTS             \
    "suppressions=" FLEETDESK_SANITIZER_DIR \
    "/tsan.supp:print_suppressions=0:"      \
    "second_deadlock_stack=1"
