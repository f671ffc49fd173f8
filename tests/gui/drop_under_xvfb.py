#!/usr/bin/env python3
"""Files dropped onto the real program from another program, through a real X server (XDND).

drop_source stands in for a file manager: pressed, it drags its files, offered as a copy or a
move, and prints what the drop was taken as. xdotool drags from it onto the window, as a hand
would, and screenshots show what the window made of it:

1. A web address is refused: the source hears "ignore", and the panes stay empty.
2. One BMP onto the left pane: the left pane shows it, the right pane its framed copy; the drop is
   taken as a copy, and the file is still there.
3. Two files onto a button: one error box, while which the source has had its answer (the drop
   ended before the box showed, so a file manager does not wait for it); closed, the box leaves
   both panes as they were.

The screenshots stay in the output folder for a person to look at.

Usage: drop_under_xvfb.py <program> <drop_source> <output folder>
"""

import os
import shutil
import subprocess
import sys
import time

from PIL import Image

CAPTION = "Piaskownica przetwarzania obrazu"
PANE1, PANE2, PANE_SIZE = (9, 9), (409, 9), 256
BUTTON3 = (280 + 56, 104 + 12)
SOURCE_MIDDLE = (60, 60)
WHITE, BLACK = (255, 255, 255), (0, 0, 0)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return condition


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=10).stdout


def wait_until(what, predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        if time.monotonic() > deadline:
            raise TimeoutError("gave up waiting for " + what)
        time.sleep(0.1)
    return value


def windows_of(process):
    # --all: the process's windows that have a name, not every named window (xdotool's default).
    return subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(process.pid), "--name", "."],
                          capture_output=True, text=True).stdout.split()


def origin(window):
    info = dict(line.strip().split(": ", 1) for line in run("xwininfo", "-id", window).splitlines() if ": " in line)
    return int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])


def shot(folder, name, window_origin):
    path = os.path.join(folder, name + ".png")
    run("import", "-window", "root", "png24:" + path)
    x, y = window_origin
    return Image.open(path).convert("RGB").crop((x, y, x + 674, y + 273))


def pane(window_image, corner):
    return window_image.crop((corner[0], corner[1], corner[0] + PANE_SIZE, corner[1] + PANE_SIZE))


def said(log_path, line):
    with open(log_path) as log:
        return line in log.read().splitlines()


def drag(drop_source, items, target, log_path, taken):
    """Drags `items` from a new drop source to `target` (screen coordinates) and lets go once the
    window there has answered `taken` ("copy", or "ignore" for a drop it refuses); gives the
    source's process, which says what the drop was taken as when it is over."""
    # Its answer alone in the log; what the run-time says (the sanitizers' report, say) beside it.
    with open(log_path, "w") as log, open(log_path + ".err", "w") as errors:
        source = subprocess.Popen([drop_source] + items, stdout=log, stderr=errors)
    wait_until("the drop source", lambda: windows_of(source))
    time.sleep(0.3)
    run("xdotool", "mousemove", "--sync", *map(str, SOURCE_MIDDLE))
    run("xdotool", "mousedown", "1")
    wait_until("the drag to start", lambda: said(log_path, "dragging"))
    # In steps, as a hand moves: the window hears the drag enter and move before the drop.
    for step in range(1, 11):
        x = SOURCE_MIDDLE[0] + (target[0] - SOURCE_MIDDLE[0]) * step // 10
        y = SOURCE_MIDDLE[1] + (target[1] - SOURCE_MIDDLE[1]) * step // 10
        run("xdotool", "mousemove", "--sync", str(x), str(y))
        time.sleep(0.05)
    if taken == "ignore":
        # A refusal is no change of answer: give the window the time an acceptance takes.
        time.sleep(1.0)
    else:
        wait_until("the window's answer", lambda: said(log_path, "over " + taken))
    run("xdotool", "mouseup", "1")
    return source


def answered(source, log_path, what):
    source.wait(timeout=15)
    return said(log_path, "dropped " + what)


def main():
    program, drop_source, folder = sys.argv[1:4]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    sample = os.path.join(os.path.dirname(os.path.abspath(program)), "images256", "landscape-24bit.bmp")
    other = os.path.join(os.path.dirname(os.path.abspath(program)), "images256", "landscape-8bit.bmp")
    environment = dict(os.environ, HOME=os.path.join(folder, "home"))
    os.makedirs(environment["HOME"])
    with open(os.path.join(folder, "program.log"), "w") as log:
        running = subprocess.Popen([program], env=environment, stdout=log, stderr=subprocess.STDOUT)
    try:
        window = wait_until("the window", lambda: next(
            (w for w in windows_of(running) if run("xdotool", "getwindowname", w).strip() == CAPTION), None))
        at = origin(window)
        wait_until("the first paint", lambda: shot(folder, "latest", at).getpixel((4, 4)) != BLACK)
        empty = shot(folder, "1-start", at)
        left_middle = (at[0] + PANE1[0] + 128, at[1] + PANE1[1] + 128)

        # 1. A web address.
        log_path = os.path.join(folder, "source-1.log")
        source = drag(drop_source, ["http://example.com/landscape.bmp"], left_middle, log_path, "ignore")
        check(answered(source, log_path, "ignore"), "a web address is taken, not refused")
        time.sleep(0.3)
        after_web = shot(folder, "2-web-address", at)
        check(pane(after_web, PANE1).tobytes() == pane(empty, PANE1).tobytes(), "a web address changed the left pane")
        check(windows_of(running) == [window], "a web address showed a window")

        # 2. One BMP onto the left pane.
        log_path = os.path.join(folder, "source-2.log")
        source = drag(drop_source, [sample], left_middle, log_path, "copy")
        check(answered(source, log_path, "copy"), "one BMP is not taken as a copy")
        picture = Image.open(sample).convert("RGB")
        try:
            wait_until("the dropped picture in the left pane",
                       lambda: pane(shot(folder, "latest", at), PANE1).tobytes() == picture.tobytes())
        except TimeoutError as error:
            check(False, str(error))
        opened = shot(folder, "3-dropped", at)
        right = pane(opened, PANE2)
        check(right.getpixel((0, 0)) == BLACK and right.getpixel((100, 100)) == WHITE
              and right.getpixel((255, 255)) == picture.getpixel((255, 255)), "the right pane is not the framed copy")
        check(os.path.exists(sample), "the dropped file is gone")

        # 3. Two files onto a button.
        log_path = os.path.join(folder, "source-3.log")
        source = drag(drop_source, [sample, other], (at[0] + BUTTON3[0], at[1] + BUTTON3[1]), log_path, "copy")
        try:
            boxes = wait_until("the error box", lambda: [w for w in windows_of(running) if w != window])
            check(len(boxes) == 1, f"{len(boxes)} windows beside the main one, not one error box")
            # While the box shows, the source has had its answer: the drop ended before the box.
            wait_until("the source's answer while the box shows", lambda: said(log_path, "dropped copy"), timeout=5)
        except TimeoutError as error:
            check(False, str(error))
        source.wait(timeout=15)
        shot(folder, "4-two-files", at)
        # Closed, the box leaves both panes as they were, and the window goes on.
        for box in [w for w in windows_of(running) if w != window]:
            run("xdotool", "windowfocus", "--sync", box)
            run("xdotool", "key", "Return")
        try:
            wait_until("the error box to close", lambda: windows_of(running) == [window])
        except TimeoutError as error:
            check(False, str(error))
        time.sleep(0.3)
        closed = shot(folder, "5-box-closed", at)
        check(pane(closed, PANE1).tobytes() == picture.tobytes(), "two files changed the left pane")
        check(pane(closed, PANE2).tobytes() == right.tobytes(), "two files changed the right pane")
        check(running.poll() is None, "the program ended")
    finally:
        running.kill()
        running.wait()
    if failures:
        print(f"{len(failures)} checks failed; screenshots in {folder}")
        return 1
    print(f"all checks passed; screenshots in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
