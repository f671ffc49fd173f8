#!/usr/bin/env python3
"""Effects of "3" that fail, in the real window on a real X server, as a user meets them.

A copy of the source tree gets a build folder of its own (as effects_reload_under_xvfb.py makes it),
and the program runs from beside its module. For each row of one table of failure kinds, the body
of Button3Effect is written into the copy's effects/FreeButtons.cpp, and a click on "3" rebuilds
the module and runs it: a crash, an endless loop stopped by Esc, exit(), and a compile error. Each
expects one error box with its text (the same box shown with that text by show_message_box,
pixel for pixel), both panes as they were before the click, and a working b/w after it; Esc is
timed from the key to the box. Last, the close button, a click on e&xit and Alt+X while the loop
runs each end the program with status 0 and leave no process of it behind.

Usage: effect_failures_under_xvfb.py <program> <show_message_box> <output folder> --build <build folder> --source <source folder>
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import time

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from effects_reload_under_xvfb import SHIPPED_BODY, ModuleTree, fresh_folder, xcb_environment  # noqa: E402
from window_under_xvfb import (PANE1, PANE2, Program, Screen, check, differing, failures, framed_copy,  # noqa: E402
                               fresh_user_folders, grey_of_blue, pane, painted, panes_show, run, type_into_dialog,
                               wait_until)

ESCAPE_LIMIT = 0.2

# Each body writes to both panes before it fails: the panes must come back as they were.
CRASH = """void Button3Effect(TImage& source, TImage& result)
{
    source.GetCanvas()->SetPixel(0, 0, 0x0000FF);
    result.GetCanvas()->SetPixel(0, 0, 0x0000FF);
    *static_cast<volatile int*>(nullptr) = 1;
}
"""
ENDLESS = """void Button3Effect(TImage& source, TImage& result)
{
    for (int i = 0;; ++i) {
        source.GetCanvas()->SetPixel(0, 0, static_cast<TColor>(i & 0xFFFFFF));
        result.GetCanvas()->SetPixel(0, 0, static_cast<TColor>(i & 0xFFFFFF));
    }
}
"""
EXIT = """void Button3Effect(TImage& source, TImage& result)
{
    source.GetCanvas()->SetPixel(0, 0, 0x00FF00);
    result.GetCanvas()->SetPixel(0, 0, 0x00FF00);
    std::exit(3);
}
"""
COMPILE_ERROR = """void Button3Effect(TImage& source, TImage& result)
{
    undeclaredName = 1;
}
"""

# name, the body, what the user does while it runs, the box's text ({line}: the line of the body's
# last statement in the file, {module}: the module's path).
FAILURES = (
    ("crash", CRASH, None,
     "Cannot run '3': Button3Effect crashed (segmentation fault, a write to address 0x0) at effects/FreeButtons.cpp:{line}"),
    ("endless loop, Esc", ENDLESS, "Escape", "Cannot run '3': Button3Effect was stopped"),
    ("exit", EXIT, None, "Cannot run '3': Button3Effect called exit(3)"),
    ("compile error", COMPILE_ERROR, None,
     "Cannot rebuild the effects '{module}': it is older than 'effects/FreeButtons.cpp', and its build failed:\n"
     "effects/FreeButtons.cpp:{line}:5: error: 'undeclaredName' was not declared in this scope\n"
     "No effect runs until it builds."),
)


class Effects:
    """The copy's effects/FreeButtons.cpp with another Button3Effect, written as an editor saves it."""

    def __init__(self, module):
        self.module = module
        self.path = os.path.join(module.bin, "piaskownica-effects.so")

    def write(self, body):
        if SHIPPED_BODY not in self.module.shipped:
            raise RuntimeError("the shipped effects/FreeButtons.cpp has no empty Button3Effect to replace")
        text = self.module.shipped.replace(SHIPPED_BODY, body).replace('#include "ColorRules.h"',
                                                                      '#include <cstdlib>\n\n#include "ColorRules.h"', 1)
        with open(self.module.effects, "w") as effects:
            effects.write(text)
        # Newer than the module by more than any clock's tick.
        later = os.stat(self.path).st_mtime + 2
        os.utime(self.module.effects, (later, later))
        lines = text.splitlines()
        start = lines.index(body.splitlines()[0])
        return start + len(body.splitlines()) - 1


def box_says(box, text, folder, name):
    """Whether the box shows `text`: show_message_box shows it in the program's own box, which must
    be the same picture, pixel for pixel."""
    run("xdotool", "mousemove", "0", "0")
    shown = Screen(folder, box).shot()
    reference = subprocess.Popen([SHOW_MESSAGE_BOX, text], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def found():
            windows = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(reference.pid), "--name", "."],
                                     capture_output=True, text=True).stdout.split()
            return windows[0] if windows else None
        window = wait_until("the reference box", found)
        time.sleep(0.3)
        expected = Screen(folder, window).shot(name + "-expected")
        expected.save(os.path.join(folder, name + "-expected.png"))
    finally:
        reference.kill()
        reference.wait()
    return shown.size == expected.size and differing(shown, expected) == 0


def close_window(window):
    """Asks the window to close as a window manager's close button does: a WM_DELETE_WINDOW message."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XSendEvent.argtypes = (ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p)
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = (ctypes.c_void_p,)

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def descendants(pid):
    """Every process below `pid` (the effect's, a build's), by /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as stat:
                    parents[int(name)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = [], [pid]
    while frontier:
        below = [child for child, parent in parents.items() if parent in frontier]
        found += below
        frontier = below
    return found


def rebuilt(effects, before):
    """Waits until the click's build has replaced the module."""
    wait_until("the click's rebuild", lambda: os.stat(effects.path).st_mtime_ns != before)


def start(program, sample, folder, environment, log):
    running = Program(program, dict(environment, **fresh_user_folders(os.path.join(folder, "user-" + log))),
                      os.path.join(folder, log + ".log"))
    window = running.main_window()
    screen = Screen(folder, window)
    painted(screen)
    open_sample(running, window, screen, sample)
    return running, window, screen


def open_sample(running, window, screen, sample):
    screen.click("open")
    type_into_dialog(running.other_window(window, "the open dialog"), sample)
    running.no_other_window(window, "the dialog to close")
    picture = Image.open(sample).convert("RGB")
    panes_show(screen, "the picture and its framed copy", picture, framed_copy(picture))


def click_away(screen, button):
    # Away first: a move with --sync onto the spot where the pointer already is never ends.
    run("xdotool", "mousemove", str(screen.x + 4), str(screen.y + 4))
    screen.click(button)


def table(program, effects, sample, folder, environment, timings):
    running, window, screen = start(program, sample, folder, environment, "program")
    try:
        for index, (name, body, key, message) in enumerate(FAILURES):
            label = f"{index + 1}-{name.split(',')[0].replace(' ', '-')}"
            line = effects.write(body)
            expected = message.format(line=line, module=effects.path)
            module_time = os.stat(effects.path).st_mtime_ns
            before = screen.shot(label + "-before")
            click_away(screen, "3")
            if key:
                rebuilt(effects, module_time)
                # Running a second after its build, with no box.
                time.sleep(1.0)
                check(not [w for w in running.windows() if w != window], f"{name}: a box before {key}")
                screen.shot(label + "-running")
                run("xdotool", "windowfocus", "--sync", window)
                pressed = time.monotonic()
                run("xdotool", "key", key)
                box = running.other_window(window, f"{name}: the box", timeout=10.0)
                timings.append((name, time.monotonic() - pressed))
            else:
                box = running.other_window(window, f"{name}: the box")
            time.sleep(0.3)
            others = [w for w in running.windows() if w != window]
            check(len(others) == 1, f"{name}: {len(others)} windows besides the main one, not one box")
            screen.shot(label + "-box")
            check(box_says(box, expected, folder, label), f"{name}: the box does not say {expected!r} "
                                                          f"(see {label}-box.png and {label}-expected.png)")
            run("xdotool", "windowfocus", "--sync", box)
            run("xdotool", "key", "Return")
            running.no_other_window(window, f"{name}: the box to close")
            after = screen.shot(label + "-after")
            for side, corner in (("left", PANE1), ("right", PANE2)):
                changed = differing(pane(after, corner), pane(before, corner))
                check(changed == 0, f"{name}: {changed} pixels of the {side} pane changed")
            left = wait_until("the effect's process to be gone", lambda: not descendants(running.process.pid) or None,
                              timeout=10.0)
            check(left, f"{name}: a process of the click is left")
            # The next click works.
            click_away(screen, "b/w")
            panes_show(screen, f"{name}: b/w after it", right=grey_of_blue(pane(before, PANE1)))
            screen.shot(label + "-next")
            open_sample(running, window, screen, sample)
        click_away(screen, "exit")
        check(running.wait() == 0, "exit status")
    finally:
        running.stop()


def ended_while_running(program, effects, sample, folder, environment):
    """The close button, a click on e&xit and Alt+X while "3" loops: each ends the program with
    status 0, and the effect's process with it."""
    effects.write(ENDLESS)
    ways = (("the close button", close_window),
            ("e&xit clicked", lambda window, screen: screen.click("exit")),
            ("Alt+X", lambda window, screen: (run("xdotool", "windowfocus", "--sync", window),
                                              run("xdotool", "key", "--clearmodifiers", "alt+x"))))
    for index, (way, end) in enumerate(ways):
        module_time = os.stat(effects.path).st_mtime_ns
        running, window, screen = start(program, sample, folder, environment, f"program-ended-{index + 1}")
        try:
            click_away(screen, "3")
            if index == 0:
                rebuilt(effects, module_time)
            time.sleep(1.0)
            below = descendants(running.process.pid)
            check(len(below) == 1, f"{way}: {len(below)} processes below the window while \"3\" loops, not one")
            screen.shot(f"5-{index + 1}-ending")
            if way == "the close button":
                end(window)
            else:
                end(window, screen)
            try:
                status = running.wait(timeout=10.0)
            except subprocess.TimeoutExpired:
                status = "still running"
            check(status == 0, f"{way} while an effect ran: status {status}")
            gone = wait_until("the effect's process to end", lambda: all(not os.path.exists(f"/proc/{pid}") for pid in below)
                              or None, timeout=10.0)
            check(gone, f"{way}: the effect's process outlived the window")
        finally:
            running.stop()


SHOW_MESSAGE_BOX = None


def main():
    global SHOW_MESSAGE_BOX
    arguments = argparse.ArgumentParser()
    arguments.add_argument("program")
    arguments.add_argument("show_message_box")
    arguments.add_argument("folder")
    arguments.add_argument("--build", required=True)
    arguments.add_argument("--source", required=True)
    options = arguments.parse_args()
    SHOW_MESSAGE_BOX = options.show_message_box
    folder = options.folder
    fresh_folder(folder)
    environment = xcb_environment(folder)
    sample = os.path.join(os.path.dirname(os.path.abspath(options.program)), "images256", "landscape-24bit.bmp")
    wait_until("the X server", lambda: subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True).returncode == 0,
               timeout=30.0)
    timings = []
    try:
        # The module without the sanitizers even beside a sanitized program: its faults are on
        # purpose and must reach the effect's process as in a user's build, not end it first.
        module = ModuleTree(options.source, options.build, folder, sanitize="OFF")
        module.build_with(SHIPPED_BODY)
        program = os.path.join(module.bin, "piaskownica")
        shutil.copy2(options.program, program)
        effects = Effects(module)
        for index, part in enumerate((lambda: table(program, effects, sample, folder, environment, timings),
                                      lambda: ended_while_running(program, effects, sample, folder, environment))):
            try:
                part()
            except (TimeoutError, RuntimeError, subprocess.SubprocessError) as error:
                check(False, f"{error} {getattr(error, 'stderr', None) or ''}")
                try:
                    run("import", "-window", "root", "png24:" + os.path.join(folder, f"failure-{index}.png"))
                except subprocess.SubprocessError:
                    pass
    except (TimeoutError, RuntimeError, subprocess.SubprocessError) as error:
        check(False, f"{error} {getattr(error, 'stderr', None) or getattr(error, 'stdout', None) or ''}")
    for name, seconds in timings:
        print(f"{name}: {seconds * 1000:.0f} ms from the key to the box", flush=True)
        check(seconds <= ESCAPE_LIMIT, f"{name}: the box came {seconds:.3f} s after the key, over {ESCAPE_LIMIT} s")
    if failures:
        print(f"{len(failures)} check(s) failed; screenshots and the program's output are in {folder}")
        for log in sorted(name for name in os.listdir(folder) if name.endswith(".log")):
            with open(os.path.join(folder, log)) as output:
                sys.stdout.write(f"--- {log}\n" + output.read())
        return 1
    print(f"all checks passed; screenshots in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
