#!/usr/bin/env python3
"""Runs the layering check over the fixture tree and compares its findings,
line by line, with expected_faults.txt: every include the fixture plants
against the layers is reported, with its file and line, and no allowed one
is. Usage: check_fixture.py CHECK_SCRIPT FIXTURE_DIR EXPECTED_FILE
"""
import pathlib
import subprocess
import sys


def main():
    check, fixture, expected_file = sys.argv[1:4]
    run = subprocess.run([sys.executable, check, fixture], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    summary = [line for line in lines if line.endswith("run against the layers")]
    found = [line for line in lines if line not in summary]
    expected = [line for line in pathlib.Path(expected_file).read_text().splitlines()
                if line and not line.startswith("#")]
    failures = []
    if run.returncode != 1:
        failures.append(f"the check exited {run.returncode}, not 1")
    for line in expected:
        if line not in found:
            failures.append(f"not reported: {line}")
    for line in found:
        if line not in expected:
            failures.append(f"reported but allowed: {line}")
    if summary != [f"{len(expected)} include(s) run against the layers"]:
        failures.append(f"summary {summary!r} does not count {len(expected)}")
    for failure in failures:
        print(failure)
    if failures:
        print(run.stdout + run.stderr)
        return 1
    print(f"all {len(expected)} planted includes refused, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
