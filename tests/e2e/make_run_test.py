#!/usr/bin/env python3
"""`make run` as a desktop user who is not root, headless (no DISPLAY).

`make_run_test.py BINARY_DIR SOURCE_DIR` needs root to play that user: it
creates a user of its own (useradd), and runs, one after the other:
  - `sudo make run` as that user would (root with SUDO_USER): the set-up
    gives the built fleetsim cap_net_bind_service, the demo runs as the
    user, and nothing in the user's home or the demo's folder is root's;
  - `make run` as the user, the capability in place: the demo fleet answers;
  - `make run` as the user once the capability is gone and no sudo is at
    hand: the set-up says what the user gets, an empty workspace.
"The fleet answers" means: fleetdesk-cli identified the demo units over SNMP
and added them, the console's status pass showed them connected, and the
demo workspace left behind lists them. Exits 77 (skipped) without root or
useradd, or when that user cannot read the trees.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
import sys

SKIPPED = 77
USER = "fleetdesk-run-test"
# The demo fleet's units that answer (127.0.0.2 .. 127.0.0.12).
DEMO_UNITS = 11


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 600)
    return subprocess.run(argv, **kwargs)


def environment(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SUDO_USER", "SUDO_UID",
                        "SUDO_GID", "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "XDG_CONFIG_HOME")}
    env["HOME"] = home
    # A desktop user's PATH: no sbin.
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
    return env


def not_owned_by(user, *folders):
    """Every path below `folders` that does not belong to `user`."""
    uid = pwd.getpwnam(user).pw_uid
    strangers = []
    for folder in folders:
        for parent, dirs, files in os.walk(folder):
            for name in dirs + files:
                path = os.path.join(parent, name)
                if os.lstat(path).st_uid != uid:
                    strangers.append(path)
    return strangers


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def main():
    binary_dir, source_dir = (os.path.abspath(a) for a in sys.argv[1:3])
    if os.geteuid() != 0:
        print("skipped: playing a desktop user needs root (useradd, runuser)")
        return SKIPPED
    if not shutil.which("useradd") or not shutil.which("runuser"):
        print("skipped: no useradd or runuser here")
        return SKIPPED
    sim = os.path.join(binary_dir, "sim/fleetsim/fleetsim")
    cli = os.path.join(binary_dir, "fleetdesk/cli/fleetdesk-cli")

    try:
        pwd.getpwnam(USER)
    except KeyError:
        made = run(["useradd", "--create-home", "--shell", "/bin/bash", USER])
        if made.returncode != 0:
            print("skipped: useradd failed:", made.stderr)
            return SKIPPED
    home = pwd.getpwnam(USER).pw_dir
    before = run(["getcap", sim]).stdout
    try:
        readable = run(["runuser", "-u", USER, "--", "test", "-r", os.path.join(source_dir, "Makefile"),
                        "-a", "-x", sim, "-a", "-r", os.path.join(binary_dir, "build.ninja")])
        if readable.returncode != 0:
            print(f"skipped: {USER} cannot read {source_dir} and {binary_dir}")
            return SKIPPED

        make = ["make", "--no-print-directory", "-C", source_dir, "run", f"BUILD_DIR={binary_dir}", "JOBS=4"]
        as_user = [shutil.which("runuser"), "-u", USER, "--"]
        cases = [
            # name, command, extra environment, capability first, fleet expected, said
            ("sudo make run", make,
             {"SUDO_USER": USER, "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
             False, True,
             "cap_net_bind_service"),
            ("make run as the user", as_user + make, {}, True, True, "units added"),
            ("make run as the user without the capability", as_user + make, {}, False, False,
             "not root, no sudo"),
        ]
        failures = []
        for name, argv, extra, capability, fleet, said in cases:
            if capability:
                run(["setcap", "cap_net_bind_service=ep", sim], check=True)
            else:
                run(["setcap", "-r", sim])  # fails when there is none: fine
            env = dict(environment(home), **extra)
            result = run(argv, env=env, cwd="/")
            out = result.stdout + result.stderr
            demo = re.search(r"The workspace stays in (\S+) ", out)
            try:
                print(f"--- {name}\n{out}")
                check(result.returncode == 0, f"{name}: make run failed with {result.returncode}")
                check(said in out, f"{name}: the output does not say {said!r}")
                check(demo is not None, f"{name}: no demo folder named")
                check(not_owned_by(USER, home, demo.group(1)) == [],
                      f"{name}: files of another user: {not_owned_by(USER, home, demo.group(1))[:5]}")
                workspace = os.path.join(demo.group(1), "workspace/Demo.fdw")
                listed = run([cli, "host", "list", "--workspace", workspace, "--json"],
                             env=dict(env, FLEETDESK_MASTER_PASSWORD="demo"))
                check(listed.returncode == 0, f"{name}: host list: {listed.stderr}")
                hosts = json.loads(listed.stdout)
                hosts = hosts.get("hosts", hosts) if isinstance(hosts, dict) else hosts
                if fleet:
                    check(f"{DEMO_UNITS} units added" in out, f"{name}: the units were not all added")
                    shown = re.search(r"^hosts-refreshed (\d+) connected (\d+)", out, re.M)
                    check(shown is not None and shown.group(1) == str(DEMO_UNITS)
                          and int(shown.group(2)) == DEMO_UNITS,
                          f"{name}: the console did not show the fleet connected: {shown and shown.group(0)}")
                    check(len(hosts) == DEMO_UNITS, f"{name}: the workspace holds {len(hosts)} hosts")
                    check(re.search(r"Screenshot of the main window: \S+\.png", out) is not None,
                          f"{name}: no screenshot")
                else:
                    check("empty workspace" in out, f"{name}: does not say the workspace stays empty")
                    check(re.search(r"^hosts-listed 0 ", out, re.M) is not None,
                          f"{name}: the console did not open the empty workspace")
                    check(len(hosts) == 0, f"{name}: the workspace holds {len(hosts)} hosts")
            except Failure as failure:
                failures.append(str(failure))
            finally:
                if demo is not None and demo.group(1).startswith("/tmp/fleetdesk-demo-"):
                    shutil.rmtree(demo.group(1), ignore_errors=True)
        for failure in failures:
            print("FAILED:", failure)
        return 1 if failures else 0
    finally:
        # The build's fleetsim as it was.
        caps = re.search(r"(cap_\S+)", before)
        run(["setcap", caps.group(1), sim] if caps else ["setcap", "-r", sim])
        run(["userdel", "--remove", USER])


if __name__ == "__main__":
    sys.exit(main())
