#!/usr/bin/env python3
"""The Debian packages as a user receives them.

`packaging_test.py --make-packages BINARY_DIR SOURCE_DIR` brings the programs up to
date, builds the three packages with CPack into BINARY_DIR/packaging-test/debs
and unpacks them into BINARY_DIR/packaging-test/root (never into the machine).
`packaging_test.py BINARY_DIR SOURCE_DIR TestCase.test_name` runs one check
against them. A check that cannot run here (no root) exits with status 77.
"""

import fcntl
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BINARY_DIR = ""
SOURCE_DIR = ""
PACKAGES = {"fleetdesk": "console", "tolvane": "tool", "fleetsim": "simulator"}
# The tool's four boot images and their sizes.
BOOT_IMAGES = {
    "kernel.img": 754016,
    "initrds.img": 3776576,
    "kernel-pxa.img": 956692,
    "initrd-pxa.img": 4509760,
}
SKIPPED = 77


def out_dir():
    return os.path.join(BINARY_DIR, "packaging-test")


def debs_dir():
    return os.path.join(out_dir(), "debs")


def root_dir():
    return os.path.join(out_dir(), "root")


def deb(package):
    found = [f for f in os.listdir(debs_dir()) if f.startswith(package + "_") and f.endswith(".deb")]
    if len(found) != 1:
        raise AssertionError(f"expected one {package} package in {debs_dir()}, found {found}")
    return os.path.join(debs_dir(), found[0])


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 300)
    return subprocess.run(argv, **kwargs)


def build_packages():
    """Fixture: the programs built, the packages made and unpacked."""
    targets = ["fleetdesk", "fleetdesk-cli", "tolvane", "fleetsim", "tolvane_boot_images",
               "fleetdesk_packaging_files"]
    built = run(["cmake", "--build", BINARY_DIR, "--target"] + targets, timeout=3600)
    if built.returncode != 0:
        print(built.stdout[-4000:], built.stderr[-4000:])
        return 1
    shutil.rmtree(out_dir(), ignore_errors=True)
    os.makedirs(root_dir())
    packed = run(["cpack", "-G", "DEB", "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake"),
                  "-B", debs_dir()], cwd=out_dir(), timeout=1800)
    print(packed.stdout[-4000:], packed.stderr[-4000:])
    if packed.returncode != 0:
        return 1
    for package in PACKAGES:
        path = deb(package)
        print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes")
        unpacked = run(["dpkg-deb", "-x", path, root_dir()])
        if unpacked.returncode != 0:
            print(unpacked.stderr)
            return 1
    return 0


def contents(package):
    """Path -> (mode text, size) of every entry of a package."""
    listing = run(["dpkg-deb", "-c", deb(package)], check=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split(None, 5)
        path = fields[5].split(" -> ")[0]
        entries[os.path.normpath(path.lstrip("."))] = (fields[0], int(fields[2]))
    return entries


def cli_help_commands(cli):
    """The commands `fleetdesk-cli --help` lists, each once: the first word
    of each indented line between its "Commands:" (or "Subcommands:")
    heading and the next empty line (a command with actions has one line
    per action)."""
    text = run([cli, "--help"], check=True).stdout
    commands = []
    in_list = False
    for line in text.splitlines():
        if re.match(r"^(Sub)?[Cc]ommands:\s*$", line):
            in_list = True
            continue
        if in_list:
            match = re.match(r"^\s+([a-z][a-z0-9-]*)\b", line)
            if not match:
                in_list = False
                continue
            if match.group(1) not in commands:
                commands.append(match.group(1))
    return commands


def complete(words, cword=None, cwd=None):
    """What the completion function offers for a command line cut at word
    `cword` (default: the last word, which is being typed)."""
    completion = os.path.join(root_dir(), "usr/share/bash-completion/completions/fleetdesk-cli")
    cword = len(words) - 1 if cword is None else cword
    script = (
        f'source "{completion}" || exit 3\n'
        'COMP_WORDS=("$@"); COMP_CWORD=' + str(cword) + "\n"
        'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
        "_fleetdesk_cli || true\n"
        'printf "%s\\n" "${COMPREPLY[@]}"\n')
    env = dict(os.environ, PATH=os.path.join(root_dir(), "usr/bin") + ":" + os.environ["PATH"])
    result = run(["bash", "--norc", "-c", script, "bash"] + words, env=env, cwd=cwd, check=True)
    return sorted(w for w in result.stdout.splitlines() if w)


class LoopbackAddress:
    """One loopback address for this process, locked as the C++ tests lock
    theirs (127.0.x.y, x >= 1), so parallel tests never share one."""

    LOCK_DIR = "/tmp/fleetdesk-test-loopback"

    def __enter__(self):
        os.makedirs(self.LOCK_DIR, exist_ok=True)
        start = random.randrange(60000)
        for n in range(64000):
            idx = (start + n) % 64000
            x, y = 1 + idx // 250, 1 + idx % 250
            if x > 254:
                continue
            address = f"127.0.{x}.{y}"
            fd = os.open(os.path.join(self.LOCK_DIR, address + ".lock"), os.O_CREAT | os.O_RDWR, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            self.fd, self.address = fd, address
            return address
        raise RuntimeError("no free loopback address")

    def __exit__(self, *exc):
        os.close(self.fd)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class PackageContents(unittest.TestCase):
    """What `dpkg-deb -c` shows: every file where Debian and the desktop
    expect it, and nothing but programs in /usr/bin."""

    EXPECTED = {
        "fleetdesk": [
            "/usr/bin/fleetdesk", "/usr/bin/fleetdesk-cli",
            "/usr/share/applications/fleetdesk.desktop",
            "/usr/share/icons/hicolor/scalable/apps/fleetdesk.svg",
            "/usr/share/man/man1/fleetdesk.1.gz", "/usr/share/man/man1/fleetdesk-cli.1.gz",
            "/usr/share/bash-completion/completions/fleetdesk-cli",
            "/usr/share/doc/fleetdesk/copyright", "/usr/share/doc/fleetdesk/changelog.gz",
            "/usr/share/doc/fleetdesk/examples/fleetdesk-backup@.service",
            "/usr/share/doc/fleetdesk/examples/fleetdesk-backup@.timer",
            "/usr/share/mime/packages/fleetdesk.xml",
            "/usr/share/metainfo/org.example.fleetdesk.metainfo.xml",
        ],
        "tolvane": [
            "/usr/bin/tolvane", "/usr/share/applications/tolvane.desktop",
            "/usr/share/icons/hicolor/scalable/apps/tolvane.svg",
            "/usr/share/man/man1/tolvane.1.gz",
            "/usr/share/doc/tolvane/copyright", "/usr/share/doc/tolvane/changelog.gz",
            "/usr/share/metainfo/org.example.tolvane.metainfo.xml",
        ] + [f"/usr/share/tolvane/boot-images/{name}" for name in BOOT_IMAGES],
        "fleetsim": [
            "/usr/bin/fleetsim", "/usr/share/man/man1/fleetsim.1.gz",
            "/usr/share/doc/fleetsim/copyright", "/usr/share/doc/fleetsim/changelog.gz",
        ],
    }
    ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]

    def test_each_package_holds_its_files(self):
        expected = {k: list(v) for k, v in self.EXPECTED.items()}
        for package, icon in (("fleetdesk", "fleetdesk"), ("tolvane", "tolvane")):
            expected[package] += [f"/usr/share/icons/hicolor/{s}x{s}/apps/{icon}.png"
                                  for s in self.ICON_SIZES]
        listings = {package: contents(package) for package in PACKAGES}
        for package, paths in expected.items():
            for path in paths:
                with self.subTest(package=package, path=path):
                    self.assertIn(path, listings[package])
        # Each file ships in exactly one package.
        for package, paths in expected.items():
            for other in PACKAGES:
                if other != package:
                    for path in paths:
                        self.assertNotIn(path, listings[other], f"{path} also in {other}")

    def test_only_programs_in_usr_bin(self):
        for package in PACKAGES:
            for path, (mode, _) in contents(package).items():
                if os.path.dirname(path) == "/usr/bin":
                    with self.subTest(path=path):
                        self.assertTrue(mode.startswith("-rwxr-xr-x"), mode)
                        with open(os.path.join(root_dir(), path.lstrip("/")), "rb") as f:
                            self.assertEqual(f.read(4), b"\x7fELF")
                self.assertFalse(path.startswith("/usr/bin/boot-images"), path)

    def test_boot_images_installed_with_their_sizes(self):
        listing = contents("tolvane")
        for name, size in BOOT_IMAGES.items():
            with self.subTest(name=name):
                self.assertEqual(listing[f"/usr/share/tolvane/boot-images/{name}"][1], size)

    def test_icons_have_their_directory_size(self):
        for icon in ("fleetdesk", "tolvane"):
            for size in self.ICON_SIZES:
                path = os.path.join(root_dir(), f"usr/share/icons/hicolor/{size}x{size}/apps/{icon}.png")
                with open(path, "rb") as f:
                    header = f.read(24)
                self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n", path)
                width = int.from_bytes(header[16:20], "big")
                height = int.from_bytes(header[20:24], "big")
                self.assertEqual((width, height), (size, size), path)

    def test_dependencies_come_from_the_shared_libraries(self):
        # Every library a program needs is named by the package (dpkg-shlibdeps).
        needs = {"fleetdesk": ["libwxgtk3.2", "libcurl4", "libsnmp", "libsqlite3", "libcrypto++"],
                 "tolvane": ["libwxgtk3.2", "libcap2-bin", "iproute2", "adduser"],
                 "fleetsim": ["libsnmp", "libc6"]}
        for package, names in needs.items():
            depends = run(["dpkg-deb", "-f", deb(package), "Depends"], check=True).stdout
            for name in names:
                with self.subTest(package=package, name=name):
                    self.assertIn(name, depends)
            fields = run(["dpkg-deb", "-f", deb(package), "Section", "Description"], check=True).stdout
            if package == "fleetdesk":
                # The completion's home; without it the completion is never loaded.
                recommends = run(["dpkg-deb", "-f", deb(package), "Recommends"], check=True).stdout
                self.assertIn("bash-completion", recommends)
            self.assertRegex(fields, r"Section: (net|devel)\n")
            self.assertGreater(len(fields.splitlines()), 3, "an extended description")


class Lintian(unittest.TestCase):
    def test_no_errors(self):
        debs = [deb(p) for p in PACKAGES]
        result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0"] + debs)
        print(result.stdout, result.stderr)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stderr)


class DesktopEntries(unittest.TestCase):
    def test_entries_validate_and_name_what_the_package_holds(self):
        for package in ("fleetdesk", "tolvane"):
            path = os.path.join(root_dir(), f"usr/share/applications/{package}.desktop")
            result = run(["desktop-file-validate", path])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotIn("error", (result.stdout + result.stderr).lower())
            with open(path) as f:
                entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            program = entry["Exec"].split()[0]
            self.assertTrue(os.access(os.path.join(root_dir(), "usr/bin", program), os.X_OK), program)
            self.assertTrue(os.path.exists(os.path.join(
                root_dir(), f"usr/share/icons/hicolor/48x48/apps/{entry['Icon']}.png")), entry["Icon"])


    def test_workspace_files_open_in_the_console(self):
        """The package's file type, as the desktop's own tools build their
        databases from it: a *.fdw file is a workspace, a kind of SQLite
        database, and the console is the program that opens it, with the
        file as its argument."""
        with tempfile.TemporaryDirectory() as scratch:
            mime = os.path.join(scratch, "mime")
            os.makedirs(os.path.join(mime, "packages"))
            # The system's base types (the SQLite parent among them) and ours.
            shutil.copy("/usr/share/mime/packages/freedesktop.org.xml", os.path.join(mime, "packages"))
            shutil.copy(os.path.join(root_dir(), "usr/share/mime/packages/fleetdesk.xml"),
                        os.path.join(mime, "packages"))
            made = run(["update-mime-database", "-V", mime])
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            self.assertNotIn("fleetdesk.xml", made.stderr, "the XML has no fault the tool reports")
            with open(os.path.join(mime, "globs2")) as f:
                # "WEIGHT:TYPE:PATTERN" lines: *.fdw names our type, and only ours.
                globs = [line.rstrip("\n").split(":")[1:3] for line in f if not line.startswith("#")]
            self.assertEqual([t for t, pattern in globs if pattern == "*.fdw"],
                             ["application/x-fleetdesk-workspace"])
            with open(os.path.join(mime, "subclasses")) as f:
                self.assertIn("application/x-fleetdesk-workspace application/vnd.sqlite3\n", f.read())
            self.assertTrue(os.path.exists(os.path.join(mime, "application/x-fleetdesk-workspace.xml")))

            applications = os.path.join(scratch, "applications")
            shutil.copytree(os.path.join(root_dir(), "usr/share/applications"), applications)
            indexed = run(["update-desktop-database", applications])
            self.assertEqual(indexed.returncode, 0, indexed.stderr)
            with open(os.path.join(applications, "mimeinfo.cache")) as f:
                cache = f.read()
            self.assertRegex(cache, r"\napplication/x-fleetdesk-workspace=fleetdesk\.desktop;\n")
            self.assertNotIn("tolvane.desktop", cache)

        with open(os.path.join(root_dir(), "usr/share/applications/fleetdesk.desktop")) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        # One file, handed over as a local path (what the console opens).
        self.assertEqual(entry["Exec"], "fleetdesk %f")


class AppStream(unittest.TestCase):
    """The software centre's entries of the two desktop programs."""

    METAINFO = {"fleetdesk": "org.example.fleetdesk", "tolvane": "org.example.tolvane"}

    def test_metainfo_validates_and_names_the_package(self):
        for package, component in self.METAINFO.items():
            with self.subTest(package=package):
                path = os.path.join(root_dir(), f"usr/share/metainfo/{component}.metainfo.xml")
                result = run(["appstreamcli", "validate", "--no-net", "--pedantic", path])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertNotRegex(result.stdout, r"(?m)^[EW]:", result.stdout)
                with open(path) as f:
                    text = f.read()
                self.assertIn(f"<id>{component}</id>", text)
                # The desktop entry and icon it names ship in the same package.
                launchable = re.search(r'<launchable type="desktop-id">([^<]+)</launchable>', text)
                self.assertIsNotNone(launchable)
                self.assertIn(f"/usr/share/applications/{launchable.group(1)}", contents(package))
                self.assertIn(f"/usr/share/icons/hicolor/48x48/apps/{package}.png", contents(package))
                # The release listed is the package's version.
                version = run(["dpkg-deb", "-f", deb(package), "Version"], check=True).stdout.strip()
                self.assertRegex(text, rf'<release version="{re.escape(version)}" date="\d{{4}}-\d\d-\d\d"/>')
                self.assertNotIn("@", re.sub(r"<[^>]*@[^>]*>", "", text.split("<releases>")[1]))
        with open(os.path.join(root_dir(), "usr/share/metainfo/org.example.fleetdesk.metainfo.xml")) as f:
            self.assertIn("<mediatype>application/x-fleetdesk-workspace</mediatype>", f.read())


class UnpackedPrograms(unittest.TestCase):
    """The programs as unpacked from the packages, far from the build tree."""

    def test_programs_answer_help(self):
        cases = [("fleetdesk-cli", ["--help"], "usage: fleetdesk-cli COMMAND"),
                 ("fleetdesk-cli", ["--version"], "fleetdesk-cli "),
                 ("fleetdesk", ["--help"], "usage: fleetdesk [WORKSPACE.fdw]"),
                 ("fleetdesk", ["--version"], "fleetdesk "),
                 ("fleetsim", ["--help"], "Usage: fleetsim"),
                 ("fleetsim", ["--version"], "fleetsim "),
                 ("tolvane", ["--help"], "usage: tolvane"),
                 ("tolvane", ["--version"], "tolvane ")]
        for program, args, expected in cases:
            with self.subTest(program=program, args=args):
                result = run([os.path.join(root_dir(), "usr/bin", program)] + args,
                             env=dict(os.environ, DISPLAY=""), cwd="/")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(expected, result.stdout)

    def test_programs_carry_no_build_tree_path(self):
        for program in ("fleetdesk", "fleetdesk-cli", "tolvane", "fleetsim"):
            dynamic = run(["readelf", "-d", os.path.join(root_dir(), "usr/bin", program)],
                          check=True).stdout
            self.assertNotRegex(dynamic, r"R(UN)?PATH", program)
            symbols = run(["readelf", "-S", os.path.join(root_dir(), "usr/bin", program)],
                          check=True).stdout
            self.assertNotIn(".debug_info", symbols, f"{program} is not stripped")

    def test_man_pages_render(self):
        pages = {"fleetdesk": "fleetdesk [WORKSPACE.fdw]", "fleetdesk-cli": "backup",
                 "tolvane": "--recovery", "fleetsim": "write-firmware"}
        for name, expected in pages.items():
            with self.subTest(page=name):
                path = os.path.join(root_dir(), f"usr/share/man/man1/{name}.1.gz")
                result = run(["man", "--warnings", "-l", path],
                             env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.strip(), "")
                text = re.sub(".\b", "", result.stdout)
                self.assertRegex(text, rf"NAME\n\s+{re.escape(name)} - ")
                self.assertIn(expected, text)
                self.assertIn("SEE ALSO", text)
                if name == "fleetdesk-cli":
                    # Every command's own help, under its name.
                    cli = os.path.join(root_dir(), "usr/bin/fleetdesk-cli")
                    commands = text[text.index("\nCOMMANDS\n"):]
                    for command in cli_help_commands(cli):
                        self.assertRegex(commands, rf"\n   {re.escape(command)}\n")
                        self.assertIn(f"fleetdesk-cli {command}", commands)


class Completion(unittest.TestCase):
    def cli(self):
        return os.path.join(root_dir(), "usr/bin/fleetdesk-cli")

    def test_offers_the_commands_the_program_lists(self):
        listed = sorted(cli_help_commands(self.cli()))
        self.assertGreater(len(listed), 5, "the help lists the commands")
        self.assertEqual(complete(["fleetdesk-cli", ""]), listed)
        self.assertEqual(complete(["fleetdesk-cli", "w"]),
                         sorted(c for c in listed if c.startswith("w")))

    def test_offers_the_second_word_of_each_command(self):
        for command in cli_help_commands(self.cli()):
            help_text = run([self.cli(), command, "--help"], check=True).stdout
            # Usage lines name "fleetdesk-cli COMMAND WORD" for commands with
            # a second word (upper-case words are arguments, not words).
            words = sorted(set(re.findall(
                rf"fleetdesk-cli {re.escape(command)} ([a-z][a-z-]*)\b", help_text)))
            with self.subTest(command=command), tempfile.TemporaryDirectory() as empty:
                # In an empty folder a command without a second word offers
                # nothing (its arguments are files).
                self.assertEqual(complete(["fleetdesk-cli", command, ""], cwd=empty), words)

    def test_offers_options_and_their_values(self):
        backup_options = complete(["fleetdesk-cli", "backup", "--"])
        for option in ("--all", "--host", "--workspace", "--master-password-file", "--timeout", "--help"):
            self.assertIn(option, backup_options)
        self.assertEqual(complete(["fleetdesk-cli", "history", "--action", ""]),
                         ["firmware", "get", "send"])
        with tempfile.TemporaryDirectory() as scratch:
            for name in ("Site2.fdw", "Site3.fdw", "notes.txt"):
                open(os.path.join(scratch, name), "w").close()
            os.mkdir(os.path.join(scratch, "sub"))
            self.assertEqual(complete(["fleetdesk-cli", "backup", "--all", "--workspace", ""], cwd=scratch),
                             ["Site2.fdw", "Site3.fdw", "sub"])


    def test_offers_only_what_the_command_line_takes(self):
        """The options offered are those of the exact command or action typed
        (its command's too for an action), every one of them taken by the
        program; an option of another command is not offered."""
        cli = self.cli()
        cases = [  # words typed, offered, not offered
            (["backup"], ["--all", "--dir", "--host", "--workspace", "--help"], ["--md5", "--version"]),
            (["upgrade", "fw.zip"], ["--md5", "--all"], ["--dir"]),
            (["backup", "--workspace", "upgrade"], ["--dir"], ["--md5"]),
            (["workspace", "create"], ["--dir", "--name", "--master-password-file"], ["--server", "--all"]),
            (["workspace", "mail"], ["--server", "--sender", "--workspace"], ["--dir", "--name"]),
            ([], ["--help", "--version"], ["--all"]),
        ]
        for typed, offered, absent in cases:
            with self.subTest(typed=typed):
                got = complete(["fleetdesk-cli"] + typed + ["--"])
                for option in offered:
                    self.assertIn(option, got)
                for option in absent:
                    self.assertNotIn(option, got)
        # Each option offered anywhere is taken there: the parse names a
        # later unknown option, not the offered one.
        listed = run([cli, "--help"], check=True).stdout
        paths = re.findall(r"(?m)^  ([a-z][a-z0-9-]*(?: [a-z][a-z0-9-]*)?)  ", listed)
        self.assertIn("host add", paths)
        for path in paths:
            words = path.split()
            values = {line.split()[0]: len(line.split()) > 1 for line in
                      run([cli, "--list-options"] + words, check=True).stdout.splitlines()}
            for option, takes_value in values.items():
                if option in ("--help", "--version", "-h"):
                    continue
                with self.subTest(path=path, option=option):
                    # A short form ("-w") is offered after "-", a long one after "--".
                    typed = "--" if option.startswith("--") else "-"
                    self.assertIn(option, complete(["fleetdesk-cli"] + words + [typed]))
                    argv = [cli] + words + [option] + (["x"] if takes_value else []) + ["--not-an-option"]
                    ran = run(argv, stdin=subprocess.DEVNULL, timeout=30,
                              env=dict(os.environ, FLEETDESK_MASTER_PASSWORD="x"))
                    said = ran.stdout + ran.stderr  # --json puts the error on standard output
                    self.assertIn("unknown option --not-an-option", said)
                    self.assertNotIn(f"unknown option {option}", said)

    def test_follows_the_program(self):
        """Nothing is listed in the completion itself: an option or action the
        program gains is offered without a change to the completion."""
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "fleetdesk-cli")
            with open(program, "w") as f:
                f.write("""#!/bin/sh
if [ "$1" = --list-options ]; then
    case "$2" in
        backup) printf '%s\\n' --all '--brand-new DIR' --help ;;
        *) printf '%s\\n' --help --version ;;
    esac
    exit 0
fi
printf 'usage: fleetdesk-cli COMMAND\\n\\nCommands:\\n  backup      back up\\n  fresh one   a new action\\n  fresh two   another\\n\\n'
""")
            os.chmod(program, 0o755)
            open(os.path.join(scratch, "notes.txt"), "w").close()
            os.mkdir(os.path.join(scratch, "sub"))
            self.assertEqual(complete([program, "backup", "--"]), ["--all", "--brand-new", "--help"])
            # Its value is what the program says it is: a folder.
            self.assertEqual(complete([program, "backup", "--brand-new", ""], cwd=scratch), ["sub"])
            self.assertEqual(complete([program, "backup", ""], cwd=scratch),
                             ["fleetdesk-cli", "notes.txt", "sub"])
            self.assertEqual(complete([program, ""]), ["backup", "fresh"])
            self.assertEqual(complete([program, "fresh", ""]), ["one", "two"])


class BackupTimerExample(unittest.TestCase):
    """The nightly backup example: valid units whose command backs a
    workspace up, refusing a password file others may read."""

    def examples(self):
        return os.path.join(root_dir(), "usr/share/doc/fleetdesk/examples")

    def unit_text(self, name):
        with open(os.path.join(self.examples(), name)) as f:
            return f.read()

    def test_units_verify(self):
        with tempfile.TemporaryDirectory() as scratch:
            for name in ("fleetdesk-backup@.service", "fleetdesk-backup@.timer"):
                text = self.unit_text(name).replace("/usr/bin/", os.path.join(root_dir(), "usr/bin/"))
                with open(os.path.join(scratch, name), "w") as f:
                    f.write(text)
            runtime = os.path.join(scratch, "run")
            os.mkdir(runtime, 0o700)
            result = run(["systemd-analyze", "verify", "--man=no", "--user",
                          os.path.join(scratch, "fleetdesk-backup@Site2.service"),
                          os.path.join(scratch, "fleetdesk-backup@Site2.timer")],
                         env=dict(os.environ, XDG_RUNTIME_DIR=runtime, SYSTEMD_LOG_LEVEL="notice"))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stderr.strip(), "")

    def service_commands(self, home, workspace):
        """Environment, ExecStartPre and ExecStart (argument vectors) of
        fleetdesk-backup@WORKSPACE.service as systemd expands them for a user
        whose home is `home`: specifiers replaced, "$$" (systemd's escape of
        the shell's "$") made "$", words split as systemd quotes them."""
        text = self.unit_text("fleetdesk-backup@.service")
        env = {}
        commands = {}
        for line in text.splitlines():
            key, _, value = line.partition("=")
            value = value.replace("%h", home).replace("%i", workspace)
            if key == "Environment":
                name, _, setting = value.partition("=")
                env[name] = setting
            elif key in ("ExecStartPre", "ExecStart"):
                commands[key] = shlex.split(value.replace("$$", "$"))
        return env, commands

    def test_data_folder_is_the_consoles(self):
        """The unit finds the workspace where `workspace create` put it by
        default: the console's data folder, the documents folder as
        xdg-user-dir gives it, then FleetDesk."""
        cli = os.path.join(root_dir(), "usr/bin/fleetdesk-cli")
        xdg_user_dir = shutil.which("xdg-user-dir")
        cases = [  # user-dirs.dirs line (None: no file), folders made, data folder
            ('XDG_DOCUMENTS_DIR="$HOME/Dokumente"', ["Dokumente"], "Dokumente/FleetDesk"),
            ('XDG_DOCUMENTS_DIR="$HOME/My Files"', ["My Files"], "My Files/FleetDesk"),
            (None, ["Documents"], "Documents/FleetDesk"),
            (None, [], "FleetDesk"),
        ]
        for line, folders, expected in cases:
            with self.subTest(line=line, folders=folders), tempfile.TemporaryDirectory() as home:
                env = dict(os.environ, HOME=home, FLEETDESK_MASTER_PASSWORD="nightly secret")
                env.pop("XDG_CONFIG_HOME", None)
                if line is not None:
                    os.makedirs(os.path.join(home, ".config"))
                    with open(os.path.join(home, ".config/user-dirs.dirs"), "w") as f:
                        f.write("# written by the test\n" + line + "\n")
                for folder in folders:
                    os.mkdir(os.path.join(home, folder))
                data = os.path.join(home, expected)
                shown = run([cli, "--data-folder"], env=env)
                self.assertEqual((shown.returncode, shown.stdout), (0, data + "\n"), shown.stderr)
                if xdg_user_dir and line is not None:
                    documents = run([xdg_user_dir, "DOCUMENTS"], env=env, check=True).stdout.strip()
                    self.assertEqual(os.path.join(documents, "FleetDesk"), data)
                made = run([cli, "workspace", "create", "--name", "Site2"], env=env)
                self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
                self.assertIn(os.path.join(data, "workspace/Site2.fdw"), made.stdout)
                self.assertTrue(os.path.isfile(os.path.join(data, "workspace/Site2.fdw")))

                # The unit's command up to the backup: the same file, given
                # to a stand-in that prints its arguments.
                _, commands = self.service_commands(home, "Site2")
                start = commands["ExecStart"]
                self.assertEqual(start[:2], ["/bin/sh", "-c"])
                stand_in = os.path.join(home, "stand-in")
                with open(stand_in, "w") as f:
                    f.write('#!/bin/sh\nif [ "$1" = --data-folder ]; then exec "$REAL_CLI" "$@"; fi\n'
                            'printf "%s\\n" "$@"\n')
                os.chmod(stand_in, 0o755)
                argv = [start[0], start[1], start[2].replace("/usr/bin/fleetdesk-cli", stand_in)] + start[3:]
                said = run(argv, env=dict(env, REAL_CLI=cli, FLEETDESK_PASSWORD_FILE="/pw"))
                self.assertEqual(said.returncode, 0, said.stderr)
                self.assertEqual(said.stdout.splitlines(),
                                 ["backup", "--all", "--workspace", os.path.join(data, "workspace/Site2.fdw"),
                                  "--master-password-file", "/pw"])
                # A drop-in's FLEETDESK_WORKSPACE names another file.
                said = run(argv, env=dict(env, REAL_CLI=cli, FLEETDESK_PASSWORD_FILE="/pw",
                                          FLEETDESK_WORKSPACE="/srv/Plant.fdw"))
                self.assertEqual(said.stdout.splitlines()[3], "/srv/Plant.fdw")

    def test_instance_name_is_never_script_text(self):
        """An instance name is the shell's argument, not part of its script."""
        with tempfile.TemporaryDirectory() as home:
            _, commands = self.service_commands(home, '$(touch pwned);`touch pwned`')
            start = commands["ExecStart"]
            self.assertNotIn("pwned", start[2])
            argv = [start[0], start[1], start[2].replace("/usr/bin/fleetdesk-cli", "/bin/echo")] + start[3:]
            run(argv, env=dict(os.environ, HOME=home, FLEETDESK_PASSWORD_FILE="/pw"), cwd=home)
            self.assertFalse(os.path.exists(os.path.join(home, "pwned")))

    def test_backup_runs_and_needs_a_closed_password_file(self):
        if os.geteuid() != 0:
            self.skipTest("the simulated unit listens on UDP 161 and TCP 80: root")
        cli = os.path.join(root_dir(), "usr/bin/fleetdesk-cli")
        fleetsim = os.path.join(root_dir(), "usr/bin/fleetsim")
        with LoopbackAddress() as address, tempfile.TemporaryDirectory() as home:
            scale = {"FLEETDESK_TIME_SCALE": "0.02"}
            env = dict(os.environ, HOME=home, **scale)
            env.pop("FLEETDESK_MASTER_PASSWORD", None)
            env.pop("XDG_CONFIG_HOME", None)
            log_path = os.path.join(home, "fleetsim.log")
            log = open(log_path, "w")
            unit = subprocess.Popen([fleetsim, "--time-scale", "0.02", f"tiribox@{address}"],
                                    stdout=log, stderr=subprocess.STDOUT, env=env)
            log.close()
            try:
                def said():
                    with open(log_path) as f:
                        return f.read()
                self.assertTrue(wait_for(lambda: "fleetsim: ready" in said() or unit.poll() is not None, 15)
                                and unit.poll() is None, said())

                os.mkdir(os.path.join(home, "Documents"))
                data = os.path.join(home, "Documents/FleetDesk")
                password_file = os.path.join(home, ".config/fleetdesk/Site2.master-password")
                os.makedirs(os.path.dirname(password_file))
                with open(password_file, "w") as f:
                    f.write("nightly secret\n")
                os.chmod(password_file, 0o600)
                # The default data folder, as a user who never named one has it.
                made = run([cli, "workspace", "create", "--name", "Site2",
                            "--master-password-file", password_file], env=env)
                self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
                workspace = os.path.join(data, "workspace/Site2.fdw")
                added = run([cli, "host", "add", address, "--workspace", workspace,
                             "--master-password-file", password_file],
                            env=dict(env, FLEETDESK_DEVICE_PASSWORD="public"))
                self.assertEqual(added.returncode, 0, added.stdout + added.stderr)

                unit_env, commands = self.service_commands(home, "Site2")
                self.assertNotIn("FLEETDESK_WORKSPACE", unit_env)
                service_env = dict(env, **unit_env, USER="tester")
                start = commands["ExecStart"]
                self.assertIn("/usr/bin/fleetdesk-cli backup --all --workspace", start[2])
                argv = start[:2] + [start[2].replace("/usr/bin/fleetdesk-cli", cli)] + start[3:]
                pre = commands["ExecStartPre"]
                self.assertEqual(pre[:2], ["/bin/sh", "-c"])

                os.chmod(password_file, 0o644)
                refused = run(pre, env=service_env)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn("mode 0600", refused.stderr)

                os.chmod(password_file, 0o600)
                self.assertEqual(run(pre, env=service_env).returncode, 0)
                backup = run(argv, env=service_env, stdin=subprocess.DEVNULL, timeout=240)
                self.assertEqual(backup.returncode, 0, backup.stdout + backup.stderr)
                saved = os.listdir(os.path.join(data, "configuration"))
                self.assertEqual(len(saved), 1, saved)
                self.assertTrue(saved[0].startswith(address + "_") and saved[0].endswith(".cnf"), saved)
            finally:
                unit.terminate()
                unit.wait(timeout=30)


class ToolPrivileges(unittest.TestCase):
    """tolvane's postinst, run as dpkg runs it for a root directory, in a
    mount namespace whose /etc is a scratch copy: the machine is untouched."""

    def test_postinst_grants_capabilities_to_group_only(self):
        if os.geteuid() != 0:
            self.skipTest("setcap, addgroup and mount namespaces: root")
        if run(["unshare", "--mount", "true"]).returncode != 0:
            self.skipTest("no mount namespaces here")
        control = tempfile.mkdtemp(prefix="fleetdesk-ctrl-")
        scratch = tempfile.mkdtemp(prefix="fleetdesk-root-")
        try:
            run(["dpkg-deb", "-e", deb("tolvane"), control], check=True)
            run(["dpkg-deb", "-x", deb("tolvane"), scratch], check=True)
            os.makedirs(os.path.join(scratch, "var/lib/dpkg"))
            etc = os.path.join(scratch, "etc-copy")
            run(["cp", "-a", "/etc", etc], check=True)
            with open("/etc/group") as f:
                machine_groups = f.read()
            script = f"""
set -e
mount --bind {etc} /etc
DPKG_ROOT={scratch} {control}/postinst configure
getent group tolvane | cut -d: -f3
getcap {scratch}/usr/bin/tolvane
stat -c '%a %U %g' {scratch}/usr/bin/tolvane
DPKG_ROOT={scratch} dpkg-statoverride --list /usr/bin/tolvane
# Once more, as at an upgrade: the override is kept, the capabilities set again.
DPKG_ROOT={scratch} {control}/postinst configure
getcap {scratch}/usr/bin/tolvane
DPKG_ROOT={scratch} {control}/postrm purge
DPKG_ROOT={scratch} dpkg-statoverride --list /usr/bin/tolvane || echo no-override
"""
            result = run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            lines = result.stdout.splitlines()
            gid = lines[0]
            self.assertRegex(gid, r"^\d+$")
            caps = "cap_net_bind_service,cap_net_admin,cap_net_raw=ep"
            self.assertIn(caps, lines[1])
            self.assertEqual(lines[2], f"754 root {gid}")
            self.assertEqual(lines[3], "root tolvane 754 /usr/bin/tolvane")
            self.assertIn(caps, lines[4])
            self.assertEqual(lines[-1], "no-override")
            with open("/etc/group") as f:
                self.assertEqual(f.read(), machine_groups, "the machine's groups are untouched")
        finally:
            shutil.rmtree(control, ignore_errors=True)
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    global BINARY_DIR, SOURCE_DIR
    args = sys.argv[1:]
    if args and args[0] == "--make-packages":
        BINARY_DIR, SOURCE_DIR = os.path.abspath(args[1]), os.path.abspath(args[2])
        return build_packages()
    BINARY_DIR, SOURCE_DIR = os.path.abspath(args[0]), os.path.abspath(args[1])
    suite = unittest.defaultTestLoader.loadTestsFromNames(args[2:], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped and result.testsRun == len(result.skipped) else 0


if __name__ == "__main__":
    sys.exit(main())
