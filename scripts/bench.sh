#!/usr/bin/env bash
# Runs every benchmark of the build and prints its figures and ratios.
# Benchmarks compare against a limit or a peer measured in the same run;
# nothing here asserts a time.
set -uo pipefail
BUILD_DIR="${1:-build}"
status=0
for exe in $(find "$BUILD_DIR/bench" -type f -executable -name '*_bench' | sort); do
    echo "== $(basename "$exe")"
    if ! "$exe"; then
        echo "   (failed)"
        status=1
    fi
    echo
done
echo "== Code Update system calls per round trip (strace -c)"
if ! bash "$(dirname "$0")/../bench/codeupdate/syscalls.sh" "$BUILD_DIR"; then
    echo "   (failed)"
    status=1
fi
echo
echo "== console start-up (Xvfb)"
if ! bash "$(dirname "$0")/../bench/ui/console_startup.sh" "$BUILD_DIR"; then
    echo "   (failed)"
    status=1
fi
exit $status
