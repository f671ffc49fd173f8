#!/usr/bin/env python3
"""The effects module reloaded by the running window, on a real X server.

A copy of the source tree gets a build folder of its own, configured without the window, where only
the module piaskownica-effects is ever built; the program of the real build runs from beside it.
While that one process runs, effects/FreeButtons.cpp is rewritten and the module rebuilt:

1. the shipped empty bodies: "3" changes nothing;
2. a negative into the result pane, then the grey of the red channel: each click runs the newest;
3. a module that cannot be loaded (Button3Effect of another signature): each click shows one error
   box and runs no effect, not the grey of the red channel loaded before either.

Usage: effects_reload_under_xvfb.py <program> <output folder> --build <build folder> --source <source folder>
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

from PIL import Image, ImageChops

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_under_xvfb import (PANE1, PANE2, Program, Screen, check, differing, failures, fresh_user_folders,  # noqa: E402
                               grey_of_blue, painted, pane, run, type_into_dialog, wait_until)

SHIPPED_BODY = "void Button3Effect(TImage& source, TImage& result)\n{\n}\n"
NEGATIVE = """void Button3Effect(TImage& source, TImage& result)
{
    for (int y = 0; y < source.GetHeight(); ++y)
        for (int x = 0; x < source.GetWidth(); ++x) {
            const TChannels c = SplitColor(source.GetCanvas()->GetPixel(x, y));
            result.GetCanvas()->SetPixel(x, y, JoinColor(255 - c.Red, 255 - c.Green, 255 - c.Blue));
        }
}
"""
GREY_OF_RED = NEGATIVE.replace("JoinColor(255 - c.Red, 255 - c.Green, 255 - c.Blue)", "JoinColor(c.Red, c.Red, c.Red)")
# Builds, but under another C++ name than the program looks for.
OTHER_SIGNATURE = "void Button3Effect(TImage& result)\n{\n    result.GetCanvas()->SetPixel(0, 0, 0);\n}\n"


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            match = re.match(re.escape(name) + r":[A-Z]+=(.*)$", line.strip())
            if match:
                return match.group(1)
    return ""


def copy_tree(source, tree):
    """The tracked files (all of them where the source is no git checkout), keeping their times, so
    a second run of the test rebuilds only what changed."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True)
    if listed.returncode == 0:
        names = [name for name in listed.stdout.decode().split("\0") if name]
    else:
        names = [os.path.relpath(os.path.join(root, f), source) for root, dirs, files in os.walk(source)
                 for f in files if not os.path.relpath(root, source).startswith(("build", ".git"))]
    for name in names:
        origin = os.path.join(source, name)
        if not os.path.isfile(origin):
            continue
        target = os.path.join(tree, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or os.stat(target).st_mtime_ns != os.stat(origin).st_mtime_ns:
            shutil.copy2(origin, target)


def committed_effects(source, tree):
    """Every file of the copy's effects/ as committed: all of them are built into the module, and a
    user trying an effect may have edited any (a file the last commit lacks is left out)."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "effects"], capture_output=True)
    if listed.returncode != 0:
        return
    for name in (name for name in listed.stdout.decode().split("\0") if name):
        target = os.path.join(tree, name)
        committed = subprocess.run(["git", "-C", source, "show", "HEAD:" + name], capture_output=True)
        if committed.returncode != 0:
            if os.path.exists(target):
                os.remove(target)
            continue
        with open(target, "rb") as copied:
            same = copied.read() == committed.stdout
        if not same:
            with open(target, "wb") as copied:
                copied.write(committed.stdout)


class ModuleTree:
    """The copy of the tree and its build of the module alone."""

    def __init__(self, source, real_build, folder, sanitize=None):
        """`sanitize`: ON or OFF for the module's build; the program's own by default."""
        self.tree = os.path.join(folder, "tree")
        self.build = os.path.join(self.tree, "build")
        copy_tree(source, self.tree)
        committed_effects(source, self.tree)
        self.effects = os.path.join(self.tree, "effects", "FreeButtons.cpp")
        # The file as committed, not as a user may have it while trying an effect: what a fresh
        # checkout ships, whose three bodies are empty.
        committed = subprocess.run(["git", "-C", source, "show", "HEAD:effects/FreeButtons.cpp"], capture_output=True, text=True)
        if committed.returncode == 0:
            self.shipped = committed.stdout
        else:
            with open(os.path.join(source, "effects", "FreeButtons.cpp")) as shipped:
                self.shipped = shipped.read()
        # The same compiler, build type and sanitizers as the program, without the window (no Qt to
        # find): the module needs only the GUI-free core's headers.
        started = time.monotonic()
        run("cmake", "-S", self.tree, "-B", self.build, "-G", "Ninja",
            "-DCMAKE_CXX_COMPILER=" + cache_value(real_build, "CMAKE_CXX_COMPILER"),
            "-DCMAKE_BUILD_TYPE=" + cache_value(real_build, "CMAKE_BUILD_TYPE"),
            "-DPIASKOWNICA_SANITIZE=" + (sanitize or cache_value(real_build, "PIASKOWNICA_SANITIZE") or "OFF"),
            "-DPIASKOWNICA_GUI=OFF", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON", timeout=300)
        print(f"configured the copy in {time.monotonic() - started:.1f} s", flush=True)
        self.bin = os.path.join(self.build, "bin")

    def build_with(self, body):
        with open(self.effects, "w") as effects:
            effects.write(self.shipped.replace(SHIPPED_BODY, body))
        started = time.monotonic()
        run("cmake", "--build", self.build, "--target", "piaskownica-effects", timeout=300)
        print(f"rebuilt the module in {time.monotonic() - started:.2f} s", flush=True)


def negative(picture):
    return ImageChops.invert(picture)


def grey_of_red(picture):
    return Image.merge("RGB", [picture.getchannel("R")] * 3)


def click(screen, button):
    # Away first: a move with --sync onto the spot where the pointer already is never ends.
    run("xdotool", "mousemove", str(screen.x + 4), str(screen.y + 4))
    screen.click(button)


def session(program, module, sample, folder, environment):
    running = Program(program, dict(environment, **fresh_user_folders(os.path.join(folder, "user"))),
                      os.path.join(folder, "program.log"))
    try:
        window = running.main_window()
        screen = Screen(folder, window)
        painted(screen)

        click(screen, "open")
        dialog = running.other_window(window, "the open dialog")
        time.sleep(0.5)
        type_into_dialog(dialog, sample)
        running.no_other_window(window, "the dialog to close")
        picture = Image.open(sample).convert("RGB").crop((0, 0, 256, 256))
        wait_until("the picture in the left pane", lambda: differing(pane(screen.shot(), PANE1), picture) == 0)
        opened = pane(screen.shot(), PANE2)

        def shows(what, expected, shot_name):
            def matches():
                return differing(pane(screen.shot(), PANE2), expected) == 0
            try:
                wait_until(what, matches)
            except TimeoutError:
                check(False, what)
            screen.shot(shot_name)

        # The shipped empty bodies: nothing changes.
        click(screen, "3")
        time.sleep(0.5)
        check(differing(pane(screen.shot("1-shipped"), PANE2), opened) == 0, "the shipped \"3\" changes nothing")
        check(not [w for w in running.windows() if w != window], "the shipped \"3\" shows no box")

        for name, body, effect in (("negative", NEGATIVE, negative), ("grey of red", GREY_OF_RED, grey_of_red)):
            module.build_with(body)
            click(screen, "3")
            shows(f"\"3\" after the rebuild gives the {name}", effect(picture), "2-" + name.replace(" ", "-"))

        module.build_with(OTHER_SIGNATURE)
        for attempt in (1, 2):
            click(screen, "b/w")
            shows("b/w gives the grey of blue", grey_of_blue(picture), f"3-bw-{attempt}")
            click(screen, "3")
            box = running.other_window(window, "the error box")
            time.sleep(0.5)
            others = [w for w in running.windows() if w != window]
            check(len(others) == 1, f"click {attempt} on the bad module shows {len(others)} windows besides the main one, not one box")
            screen.shot(f"4-bad-{attempt}-box")
            run("xdotool", "windowfocus", "--sync", box)
            run("xdotool", "key", "Return")
            running.no_other_window(window, "the error box to close")
            shows(f"click {attempt} on the bad module runs no effect, not even the one loaded before", grey_of_blue(picture),
                  f"4-bad-{attempt}")

        click(screen, "exit")
        check(running.wait() == 0, "exit status")
    finally:
        running.stop()


def fresh_folder(folder):
    """Empties the test's folder but for its copy of the tree, which the next run then builds on."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name != "tree":
            path = os.path.join(folder, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def xcb_environment(folder):
    """The program's environment on the X server: a runtime folder of the test's own, no scaling."""
    runtime = os.path.join(folder, "runtime")
    os.makedirs(runtime, mode=0o700)
    environment = dict(os.environ, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime)
    environment.pop("QT_SCALE_FACTOR", None)
    return environment


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("program")
    arguments.add_argument("folder")
    arguments.add_argument("--build", required=True)
    arguments.add_argument("--source", required=True)
    options = arguments.parse_args()
    folder = options.folder
    fresh_folder(folder)
    environment = xcb_environment(folder)
    sample = os.path.join(os.path.dirname(os.path.abspath(options.program)), "images256", "landscape-24bit.bmp")

    wait_until("the X server", lambda: subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True).returncode == 0,
               timeout=30.0)
    try:
        module = ModuleTree(options.source, options.build, folder)
        # The one place the shipped file's empty bodies are pinned.
        for button in ("3", "4", "5"):
            check(SHIPPED_BODY.replace("Button3", "Button" + button) in module.shipped,
                  f"the shipped effects/FreeButtons.cpp has an empty Button{button}Effect")
        module.build_with(SHIPPED_BODY)
        program = os.path.join(module.bin, "piaskownica")
        shutil.copy2(options.program, program)
        session(program, module, sample, folder, environment)
    except (TimeoutError, RuntimeError, subprocess.SubprocessError) as error:
        detail = getattr(error, "stderr", None) or getattr(error, "stdout", None) or ""
        check(False, f"{error} {detail}")
        try:
            run("import", "-window", "root", "png24:" + os.path.join(folder, "failure.png"))
        except subprocess.SubprocessError:
            pass

    if failures:
        print(f"{len(failures)} check(s) failed; screenshots and the program's output are in {folder}")
        log = os.path.join(folder, "program.log")
        if os.path.exists(log):
            with open(log) as output:
                sys.stdout.write(output.read())
        return 1
    print(f"all checks passed; screenshots in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
