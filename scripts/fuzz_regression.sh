#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build once over its seed corpus (libFuzzer
# -runs=0: each seed executed, no mutation), as CI's regression run:
#
#   scripts/fuzz_regression.sh BUILD_DIR        (e.g. build-fuzz)
#
# Builds nothing. The seeds are BUILD_DIR/fuzz-seeds (FUZZ_SEEDS=DIR to use
# others), written by scripts/make_fuzz_seeds.sh first when they are missing.
# Fails when a target has no seeds, crashes, leaks, breaks a guarantee or
# takes more than 25 s for one input; prints one line per target.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(cd "${1:?usage: fuzz_regression.sh BUILD_DIR}" && pwd)"
SEEDS="${FUZZ_SEEDS:-$BUILD_DIR/fuzz-seeds}"
# shellcheck source=scripts/fuzz_targets.sh
source "$ROOT/scripts/fuzz_targets.sh"

mapfile -t targets < <(fuzz_targets "$BUILD_DIR")
if [ "${#targets[@]}" -eq 0 ]; then
    echo "fuzz_regression: no fuzz targets in $BUILD_DIR (configure with the fuzz preset)" >&2
    exit 1
fi
if [ ! -d "$SEEDS" ]; then
    bash "$ROOT/scripts/make_fuzz_seeds.sh" "$BUILD_DIR" "$SEEDS"
fi

logs="$(mktemp -d /tmp/fuzz-regression-XXXXXX)"
trap 'rm -rf "$logs"' EXIT
failed=0
printf '%-32s %6s %6s  %s\n' target seeds cov result
for bin in "${targets[@]}"; do
    name="$(basename "$bin")"
    corpus="$SEEDS/$name"
    count="$({ find "$corpus" -type f 2>/dev/null || true; } | wc -l)"
    if [ "$count" -eq 0 ]; then
        printf '%-32s %6s %6s  %s\n' "$name" 0 - "FAILED: no seeds in $corpus"
        failed=1
        continue
    fi
    log="$logs/$name.log"
    # A scratch folder as the working directory: a crash writes its input there.
    mkdir -p "$logs/$name"
    if (cd "$logs/$name" && "$bin" -runs=0 -timeout=25 -rss_limit_mb=4096 "$corpus") > "$log" 2>&1; then
        printf '%-32s %6d %6s  %s\n' "$name" "$count" "$(fuzz_coverage "$log")" ok
    else
        printf '%-32s %6d %6s  %s\n' "$name" "$count" "$(fuzz_coverage "$log")" FAILED
        grep -E 'ERROR|SUMMARY|Test unit written|#[0-9]+ 0x' "$log" | head -n 25 | sed 's/^/    /'
        failed=1
    fi
done
exit "$failed"
