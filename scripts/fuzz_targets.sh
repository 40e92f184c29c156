# Sourced by the fuzz scripts: the fuzz targets of a build folder, one path
# a line, sorted by name; and where their seeds and dictionaries are.
fuzz_targets() {
    find "$1/fuzz" -mindepth 2 -maxdepth 2 -type f -executable \( -name '*_fuzz' -o -name 'fuzz_*' \) \
        -printf '%f %p\n' | sort | cut -d' ' -f2
}
fuzz_dictionary() {  # fuzz_dictionary ROOT TARGET: the -dict option, or nothing
    if [ -f "$1/fuzz/dict/$2.dict" ]; then
        echo "-dict=$1/fuzz/dict/$2.dict"
    fi
}
# The coverage (edges) of a libFuzzer log: its last "cov:" figure.
fuzz_coverage() {
    { grep -o 'cov: [0-9]*' "$1" || true; } | tail -n 1 | cut -d' ' -f2
}
