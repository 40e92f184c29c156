#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own.

Each folder may include only the folders listed for it below (and itself);
system and third-party headers are not checked. Tests, benchmarks and fuzzers
may include anything. Usage: check_layers.py SOURCE_DIR
"""
import pathlib
import re
import sys

# folder -> folders it may include besides itself. Keep in step with the
# layout table of the README.
BASE = ["common", "generated"]
LAYERS = {
    "common": [],
    "codeupdate": [],
    "fleetdesk/vocabulary": [],
    "fleetdesk/device": ["codeupdate", "fleetdesk/vocabulary"],
    "fleetdesk/storage": ["fleetdesk/vocabulary"],
    "fleetdesk/mail": ["fleetdesk/vocabulary"],
    "fleetdesk/jobs": ["codeupdate", "fleetdesk/vocabulary", "fleetdesk/device",
                       "fleetdesk/storage", "fleetdesk/mail"],
    "fleetdesk/core": ["codeupdate", "fleetdesk/vocabulary", "fleetdesk/device",
                       "fleetdesk/storage", "fleetdesk/mail", "fleetdesk/jobs"],
    # The console's model and controller reach the engine through the
    # operations of core and the one facade header, nothing else below it.
    "fleetdesk/console": ["fleetdesk/vocabulary", "fleetdesk/core",
                          "fleetdesk/jobs/device_library.h"],
    # The windows speak to the console's model and controller only.
    "fleetdesk/ui": ["fleetdesk/vocabulary", "fleetdesk/console"],
    "fleetdesk/cli": ["codeupdate", "fleetdesk/vocabulary", "fleetdesk/device",
                      "fleetdesk/storage", "fleetdesk/mail", "fleetdesk/jobs",
                      "fleetdesk/core"],
    # The tool: its network services never see the dialog (nor wx); the
    # dialog uses them. Nothing of fleetdesk may include the tool.
    "tolvane": ["codeupdate"],
    "tolvane/net": ["codeupdate"],
    "tolvane/ui": ["codeupdate", "tolvane/net"],
    # The simulator plays units: it shares their vocabulary and the
    # configuration object tables, nothing of the console's engine.
    "sim": ["codeupdate", "fleetdesk/vocabulary", "fleetdesk/device/config_tables.h"],
}
UNCHECKED = ("tests/", "bench/", "fuzz/")
# The engine's third-party libraries: the console and its windows reach them
# only through the engine, never by their own headers.
ENGINE_LIBRARIES = ("sqlite3.h", "curl/", "net-snmp/", "cryptopp/", "minizip/", "unzip.h",
                    "zip.h", "zlib.h")
ENGINE_FREE = {"fleetdesk/console", "fleetdesk/ui"}
# Headers of these toolkits never appear below the console.
WX_FREE = {"common", "codeupdate", "fleetdesk/vocabulary", "fleetdesk/device",
           "fleetdesk/storage", "fleetdesk/mail", "fleetdesk/jobs", "fleetdesk/core",
           "fleetdesk/cli", "sim", "tolvane/net"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def layer_of(rel):
    best = None
    for folder in LAYERS:
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def allowed(layer, header):
    for target in [layer] + LAYERS[layer] + BASE:
        if header == target or header.startswith(target + "/"):
            return True
    return header == "build_constants.h"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith(UNCHECKED) or rel.startswith(("build", ".git")):
            continue
        layer = layer_of(rel)
        if layer is None:
            continue
        for match in INCLUDE.finditer(path.read_text(errors="replace")):
            bracket, header = match.groups()
            line = path.read_text(errors="replace").count("\n", 0, match.start()) + 1
            if bracket == "<":
                if layer in WX_FREE and header.startswith("wx/"):
                    faults.append(f"{rel}:{line}: <{header}>: no wx below the console")
                if layer in ENGINE_FREE and header.startswith(ENGINE_LIBRARIES):
                    faults.append(f"{rel}:{line}: <{header}>: {layer} reaches it only "
                                  "through the engine")
                continue
            if "/" not in header:
                continue  # a header beside the file
            if not allowed(layer, header):
                faults.append(f"{rel}:{line}: \"{header}\": {layer} may not include it")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run against the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
