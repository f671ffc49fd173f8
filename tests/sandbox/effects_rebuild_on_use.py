#!/usr/bin/env python3
"""The effects module rebuilt on use, through the real piaskownica-cli.

A copy of the source tree gets a build folder of its own, configured without the window, where only
the module is built; the CLI of the real build runs from beside it. effects/FreeButtons.cpp is
written whole by this script (whatever the tree's own holds), and each `3` of the CLI must run the
effect of the newest source: rebuilt when a file of effects/ is newer than the module, nothing run
while that build fails, the module taken as it is where it is an installed copy, no build in folders
another user could write, Ctrl+C stopping a build, and a module built against an edited core header
refused.

Usage: effects_rebuild_on_use.py <piaskownica-cli> <output folder> --build <build folder> --source <source folder>
"""

import argparse
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from effects_reload_under_xvfb import cache_value, copy_tree, fresh_folder  # noqa: E402

failures = []


def check(condition, what, detail=""):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
        if detail:
            print(detail, flush=True)


def effects_file(button3_body, extra=""):
    """A whole effects/FreeButtons.cpp: Button3Effect as given, the other two empty."""
    return ("#include <cassert>\n#include <cstdio>\n\n#include \"ColorRules.h\"\n#include \"FreeButtons.h\"\n\n" + extra
            + "void Button3Effect(TImage& source, TImage& result)\n{\n" + button3_body + "}\n\n"
            "void Button4Effect(TImage&, TImage&)\n{\n}\n\nvoid Button5Effect(TImage&, TImage&)\n{\n}\n")


def paint(name, red, green, blue):
    """An effect that says on standard error that it ran and paints the result's first pixel."""
    return (f"    std::fputs(\"effect {name} ran\\n\", stderr);\n"
            f"    result.GetCanvas()->SetPixel(0, 0, JoinColor({red}, {green}, {blue}));\n"
            "    (void)source;\n")


class Tree:
    def __init__(self, source, real_build, cli, folder):
        self.tree = os.path.join(folder, "tree")
        self.build = os.path.join(self.tree, "build")
        copy_tree(source, self.tree)
        subprocess.run(["cmake", "-S", self.tree, "-B", self.build, "-G", "Ninja",
                        "-DCMAKE_CXX_COMPILER=" + cache_value(real_build, "CMAKE_CXX_COMPILER"),
                        "-DCMAKE_BUILD_TYPE=" + cache_value(real_build, "CMAKE_BUILD_TYPE"),
                        "-DPIASKOWNICA_SANITIZE=" + (cache_value(real_build, "PIASKOWNICA_SANITIZE") or "OFF"),
                        "-DPIASKOWNICA_GUI=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"],
                       check=True, capture_output=True, timeout=300)
        self.effects = os.path.join(self.tree, "effects", "FreeButtons.cpp")
        self.module = os.path.join(self.build, "bin", "piaskownica-effects.so")
        self.cli = os.path.join(self.build, "bin", "piaskownica-cli")
        self.write(effects_file(""))
        self.build_module()
        shutil.copy2(cli, self.cli)

    def write(self, text, path=None):
        path = path or self.effects
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)

    def build_module(self):
        subprocess.run(["cmake", "--build", self.build, "--target", "piaskownica-effects"], check=True, capture_output=True,
                       timeout=300)

    def module_time(self):
        return os.stat(self.module).st_mtime_ns


def run_3(cli):
    """`3 pixel 0 0` on the blank panes: the exit status, what it printed, its standard error."""
    done = subprocess.run([cli, "3", "pixel", "0", "0"], capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout, done.stderr


def result_of(stdout):
    return stdout.split("result: ")[-1].split(" (")[0] if "result: " in stdout else ""


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("cli")
    arguments.add_argument("folder")
    arguments.add_argument("--build", required=True)
    arguments.add_argument("--source", required=True)
    options = arguments.parse_args()
    folder = options.folder
    fresh_folder(folder)
    tree = Tree(options.source, options.build, options.cli, folder)

    # An edit newer than the module: the next 3 rebuilds it and runs the new code.
    tree.write(effects_file(paint("A", 10, 20, 30)))
    before = tree.module_time()
    status, out, err = run_3(tree.cli)
    check(status == 0 and result_of(out) == "R 10 G 20 B 30", "an edit is rebuilt and run by the next 3", out + err)
    check(tree.module_time() != before, "the module was rebuilt")
    status, out, err = run_3(tree.cli)
    check(status == 0 and result_of(out) == "R 10 G 20 B 30" and err == "effect A ran\n", "an up-to-date module runs with no build", err)

    # A compile error: its file:line in the message, and no effect at all, not the previous one.
    broken = effects_file("    paintWithAFunctionThatDoesNotExist(result);\n")
    tree.write(broken)
    line = broken.splitlines().index("    paintWithAFunctionThatDoesNotExist(result);") + 1
    for attempt in (1, 2):
        status, out, err = run_3(tree.cli)
        check(status == 1, f"a compile error fails the 3 (click {attempt})", err)
        check(f"effects/FreeButtons.cpp:{line}:5: error: 'paintWithAFunctionThatDoesNotExist' was not declared in this scope" in err,
              f"the message names the error at its file:line (click {attempt})", err)
        check("Cannot rebuild the effects '" in err and "No effect runs until it builds." in err, "the message says nothing ran", err)
        check("effect A ran" not in err and "result:" not in out, f"the previous module's effect is not run (click {attempt})", out + err)
        check(" -o " not in err.split("Cannot rebuild")[1], "the message holds no compiler command line", err)

    # Fixed, with part of it in a new file of a folder below effects/: built and run.
    tree.write("int ExtraGreen()\n{\n    return 50;\n}\n", os.path.join(tree.tree, "effects", "extra", "Extra.cpp"))
    tree.write(effects_file(paint("B", 40, "ExtraGreen()", 60), extra="int ExtraGreen();\n\n"))
    status, out, err = run_3(tree.cli)
    check(status == 0 and result_of(out) == "R 40 G 50 B 60", "a fixed file, with a new file in a folder below, builds and runs", out + err)
    tree.write("int ExtraGreen()\n{\n    return 70;\n}\n", os.path.join(tree.tree, "effects", "extra", "Extra.cpp"))
    status, out, err = run_3(tree.cli)
    check(status == 0 and result_of(out) == "R 40 G 70 B 60", "a change to a file in a folder below is rebuilt", out + err)
    # That file removed: the module built before still holds its code, but the next 3 rebuilds it,
    # and the rebuilt module lacks the function.
    os.remove(os.path.join(tree.tree, "effects", "extra", "Extra.cpp"))
    status, out, err = run_3(tree.cli)
    check(status == 1 and "undefined symbol: ExtraGreen()" in err and "result:" not in out,
          "a removed file is rebuilt without it", out + err)

    # Asserts are on, whatever the build type.
    tree.write(effects_file("    assert(source.GetWidth() < 0);\n    (void)result;\n"))
    status, out, err = run_3(tree.cli)
    check(status != 0 and "Assertion" in err and "source.GetWidth() < 0" in err, "an assert in an effect is checked", f"{status} {err}")
    tree.write(effects_file(paint("B", 40, 50, 60)))
    tree.build_module()

    # An installed copy (the module elsewhere than its build puts it) is taken as it is.
    installed = os.path.join(folder, "installed")
    os.makedirs(installed)
    for name in ("piaskownica-cli", "piaskownica-effects.so"):
        shutil.copy2(os.path.join(tree.build, "bin", name), installed)
    tree.write(effects_file(paint("C", 1, 2, 3)))
    before = tree.module_time()
    status, out, err = run_3(os.path.join(installed, "piaskownica-cli"))
    check(status == 0 and result_of(out) == "R 40 G 50 B 60", "an installed copy runs its module as it is", out + err)
    check(tree.module_time() == before, "an installed copy builds nothing")

    # Folders another user could write: no build, no effect. Root can also give them away.
    effects_folder = os.path.join(tree.tree, "effects")
    rows = [("a build folder writable by others", tree.build, lambda p: os.chmod(p, 0o777), lambda p: os.chmod(p, 0o755)),
            ("an effects folder writable by others", effects_folder, lambda p: os.chmod(p, 0o777), lambda p: os.chmod(p, 0o755))]
    if os.geteuid() == 0:
        rows.append(("a build folder of another user", tree.build, lambda p: os.chown(p, 65534, 65534), lambda p: os.chown(p, 0, 0)))
        rows.append(("an effects file of another user", tree.effects, lambda p: os.chown(p, 65534, 65534), lambda p: os.chown(p, 0, 0)))
    else:
        print("skipped, not root: folders and files of another user")
    for what, path, spoil, undo in rows:
        tree.write(effects_file(paint("D", 7, 8, 9)))
        before = tree.module_time()
        spoil(path)
        try:
            status, out, err = run_3(tree.cli)
        finally:
            undo(path)
        check(status == 1 and "is not rebuilt" in err and " ran\n" not in err, f"{what}: the 3 fails and runs nothing", out + err)
        check(tree.module_time() == before, f"{what}: nothing is built in it")
    # The newest file's name in the message, a new line in it shown escaped: one line still.
    odd = os.path.join(effects_folder, "odd\nname.h")
    tree.write("", odd)
    os.chmod(odd, 0o646)
    try:
        status, out, err = run_3(tree.cli)
    finally:
        os.remove(odd)
    check(status == 1 and "it is older than 'effects/odd\\nname.h', and it is not rebuilt" in err,
          "a newer file's name with a new line is shown escaped", err)
    status, out, err = run_3(tree.cli)
    check(status == 0 and result_of(out) == "R 7 G 8 B 9", "put right, the next 3 builds and runs", out + err)

    # A click waits while another build holds the build folder (the watch's, say), and Ctrl+C then
    # stops it: no effect, nothing built; the next click builds.
    tree.write(effects_file(paint("E", 11, 12, 13)))
    before = tree.module_time()
    holder = os.open(tree.build, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        waiting = subprocess.Popen([tree.cli, "3", "pixel", "0", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)
        check(waiting.poll() is None, "a click waits for the build folder's lock")
        waiting.send_signal(signal.SIGINT)
        out, err = waiting.communicate(timeout=30)
    finally:
        os.close(holder)
    check(waiting.returncode == 1 and "its build was stopped" in err and " ran\n" not in err, "Ctrl+C stops the build and runs nothing",
          f"{waiting.returncode} {out} {err}")
    check(tree.module_time() == before, "a stopped build builds nothing")
    status, out, err = run_3(tree.cli)
    check(status == 0 and result_of(out) == "R 11 G 12 B 13", "the next 3 builds and runs", out + err)
    tree.write(effects_file(paint("D", 7, 8, 9)))
    tree.build_module()

    # Two int fields of a view swapped and only the module rebuilt, as the watch does: the program
    # built before must not read width for height.
    header = os.path.join(tree.tree, "platform", "graphics", "TImage.h")
    with open(header) as original:
        kept = original.read()
    check("    int width_;\n    int height_;\n" in kept, "TImage.h has width_ then height_")
    try:
        tree.write(kept.replace("    int width_;\n    int height_;\n", "    int height_;\n    int width_;\n"), header)
        tree.build_module()
        status, out, err = run_3(tree.cli)
        check(status == 1 and "built against another interface" in err and " ran\n" not in err,
              "a module built against an edited core header is refused", out + err)
    finally:
        tree.write(kept, header)
    tree.build_module()
    status, out, err = run_3(tree.cli)
    check(status == 0 and result_of(out) == "R 7 G 8 B 9", "both from the same headers again, it runs", out + err)

    # The tree moved elsewhere: its build folder, configured for the old place, cannot build the
    # moved sources, and an edit there is not run silently as the old module.
    moved = tree.tree + "-moved"
    os.rename(tree.tree, moved)
    try:
        moved_effects = os.path.join(moved, "effects", "FreeButtons.cpp")
        tree.write(effects_file(paint("F", 21, 22, 23)), moved_effects)
        moved_module = os.path.join(moved, "build", "bin", "piaskownica-effects.so")
        before = os.stat(moved_module).st_mtime_ns
        status, out, err = run_3(os.path.join(moved, "build", "bin", "piaskownica-cli"))
        check(status == 1 and f"its build folder was configured for the tree at '{tree.tree}', not this one at '{moved}'" in err
              and " ran\n" not in err and "result:" not in out, "a moved tree's edit is not run as the old module", out + err)
        check(os.stat(moved_module).st_mtime_ns == before, "a moved tree builds nothing")
    finally:
        os.rename(moved, tree.tree)

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
