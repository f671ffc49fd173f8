#!/usr/bin/env python3
"""The real program on a real X server.

Starts bin/piaskownica under the X server that xvfb-run gives us (no window manager), finds its
window, and drives it from outside with xdotool as a user would: checks the caption, position,
icon, and the panes' and buttons' pixels on screenshots, then b/w before any picture, opening a
sample by its bare name through the dialog (reached with Alt+O, starting in images256), purple,
b/w again, save and exit. The screenshots stay in the output folder for a person to look at.

Usage: window_under_xvfb.py <program> <output folder>
"""

import os
import shutil
import subprocess
import sys
import time

from PIL import Image

CAPTION = "Piaskownica przetwarzania obrazu"
POSITION = (194, 167)
# The client area holds the controls with 8-pixel margins; the reference outer size is the most.
SMALLEST, LARGEST = (666, 266), (690, 312)

# The views in window coordinates: each 256x256 inside its panel's one-pixel border.
PANE1 = (9, 9)
PANE2 = (409, 9)
PANE_SIZE = 256
# The buttons' top-left corners; each is 113x25.
BUTTONS = {
    "open": (280, 8), "b/w": (280, 40), "purple": (280, 72), "3": (280, 104),
    "4": (280, 136), "5": (280, 168), "save": (280, 200), "exit": (280, 240),
}
BUTTON_SIZE = (113, 25)
WHITE, BLACK = (255, 255, 255), (0, 0, 0)

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return condition


def run(*args, timeout=10):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=timeout).stdout


def wait_until(what, predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("gave up waiting for " + what)
        time.sleep(0.1)


class Screen:
    """Screenshots of the whole X screen, cropped to the main window."""

    def __init__(self, folder, window):
        self.folder = folder
        self.window = window
        geometry = dict(line.split("=") for line in run("xdotool", "getwindowgeometry", "--shell", window).split())
        self.x, self.y = int(geometry["X"]), int(geometry["Y"])
        self.width, self.height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])

    def shot(self, name=None):
        path = os.path.join(self.folder, (name or "latest") + ".png")
        run("import", "-window", "root", "png24:" + path)
        screen = Image.open(path).convert("RGB")
        return screen.crop((self.x, self.y, self.x + self.width, self.y + self.height))

    def click(self, button):
        left, top = BUTTONS[button]
        run("xdotool", "mousemove", "--sync", str(self.x + left + BUTTON_SIZE[0] // 2),
            str(self.y + top + BUTTON_SIZE[1] // 2), "click", "1")


def pane(window_image, corner):
    return window_image.crop((corner[0], corner[1], corner[0] + PANE_SIZE, corner[1] + PANE_SIZE))


def colours(image):
    return set(image.getdata())


def darkest(image):
    return min(sum(pixel) // 3 for pixel in image.getdata())


def button_face(window_image, button):
    """The middle of a button, inside its bevel: background and caption."""
    left, top = BUTTONS[button]
    return window_image.crop((left + 4, top + 4, left + BUTTON_SIZE[0] - 4, top + BUTTON_SIZE[1] - 4))


def framed_copy(picture):
    """What the result view holds after an open: the picture under a white square (0,0)-(254,254)
    with a one-pixel black border."""
    result = picture.copy()
    for y in range(255):
        for x in range(255):
            border = x in (0, 254) or y in (0, 254)
            result.putpixel((x, y), BLACK if border else WHITE)
    return result


def purple(picture):
    """A channel larger than the same channel of its right neighbour rises by 15, up to 255; past
    the last column the neighbour is red -1, green 0, blue 0."""
    width, height = picture.size
    source = picture.load()
    result = picture.copy()
    out = result.load()
    for y in range(height):
        for x in range(width):
            here = source[x, y]
            right = source[x + 1, y] if x + 1 < width else (-1, 0, 0)
            out[x, y] = tuple(min(255, a + 15) if a > b else a for a, b in zip(here, right))
    return result


def grey_of_blue(picture):
    return Image.merge("RGB", [picture.getchannel("B")] * 3)


def differing(a, b):
    return sum(1 for p, q in zip(a.getdata(), b.getdata()) if p != q)


def icon_entries(window):
    """The window's _NET_WM_ICON as (width, height, ARGB pixels) entries."""
    text = run("xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
    if "=" not in text:
        return []
    values = [int(v) for v in text.split("=", 1)[1].replace(",", " ").split()]
    entries = []
    while len(values) >= 2:
        width, height = values[0], values[1]
        entries.append((width, height, values[2:2 + width * height]))
        values = values[2 + width * height:]
    return entries


def main():
    program, folder = sys.argv[1], sys.argv[2]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    runtime = os.path.join(folder, "runtime")
    os.makedirs(runtime, mode=0o700)
    environment = dict(os.environ, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime)
    program_folder = os.path.dirname(os.path.abspath(program))
    sample = os.path.join(program_folder, "images256", "landscape-24bit.bmp")
    snapshots_before = {name: os.stat(os.path.join(program_folder, name)).st_mtime_ns
                        for name in os.listdir(program_folder) if name.startswith("Image-")}

    def server_answers():
        return subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True).returncode == 0

    def find_window():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + CAPTION + "$"],
                               capture_output=True, text=True).stdout.split()
        return found[0] if found else None

    log_path = os.path.join(folder, "program.log")
    log = open(log_path, "w")
    process = None
    try:
        # The server runs with -noreset: without it, it resets whenever its last client leaves,
        # such as the probe below, and refuses a program that connects during the reset.
        wait_until("the X server", server_answers, timeout=30.0)
        process = subprocess.Popen([program], env=environment, stdout=log, stderr=subprocess.STDOUT)
        window = wait_until("the window", lambda: find_window() or process.poll() is not None)
        if window is True:
            raise RuntimeError(f"the program ended with status {process.returncode} before showing its window "
                               f"(see {log_path})")
        screen = Screen(folder, window)
        # Painted once the margin shows the window's colour instead of the black root.
        wait_until("the first paint", lambda: screen.shot().getpixel((4, 4)) != BLACK)
        time.sleep(0.3)

        # Caption, place, size and icon.
        check(run("xdotool", "getwindowname", window).strip() == CAPTION, "caption")
        check((screen.x, screen.y) == POSITION, f"window at {screen.x},{screen.y}, not {POSITION}")
        check(SMALLEST[0] <= screen.width <= LARGEST[0] and SMALLEST[1] <= screen.height <= LARGEST[1],
              f"window size {screen.width}x{screen.height}")
        icons = [(w, h, pixels) for w, h, pixels in icon_entries(window) if (w, h) == (32, 32)]
        if check(icons, "a 32x32 window icon"):
            opaque = {p & 0xFFFFFF for p in icons[0][2] if p >> 24 == 0xFF}
            check(len(opaque) <= 16, f"the icon has {len(opaque)} colours, not at most 16")
            check(len(opaque) >= 4, f"the icon has only {len(opaque)} colours: is it drawn?")

        # At start both views are blank: only the window's own colour shows in the frames.
        start = screen.shot("1-start")
        background = start.getpixel((4, 4))
        for name, corner in (("left", PANE1), ("right", PANE2)):
            check(colours(pane(start, corner)) == {background},
                  f"{name} pane at start holds {len(colours(pane(start, corner)))} colours, not only {background}")
        for button in BUTTONS:
            check(len(colours(button_face(start, button))) > 2, f"button {button} shows a caption")
        enabled_ink, disabled_ink = darkest(button_face(start, "b/w")), darkest(button_face(start, "save"))
        check(disabled_ink > enabled_ink + 60,
              f"the save button looks enabled at start (caption ink {disabled_ink} vs {enabled_ink})")

        # b/w before any picture: both views get a blank white bitmap, the result its grey: white.
        screen.click("b/w")
        wait_until("the result pane to turn white",
                   lambda: colours(pane(screen.shot(), PANE2)) == {WHITE}, timeout=15)
        after_bw = screen.shot("2-bw-before-open")
        check(colours(pane(after_bw, PANE1)) == {WHITE}, "left pane white after b/w")

        # 3, 4 and 5 do nothing.
        for button in ("3", "4", "5"):
            screen.click(button)
        time.sleep(0.3)
        placeholders = screen.shot()
        for corner in (PANE1, PANE2):
            check(differing(pane(placeholders, corner), pane(after_bw, corner)) == 0, "3, 4, 5 change nothing")

        # Open a sample through the dialog, reached by the Alt+O accelerator.
        run("xdotool", "mousemove", str(screen.x + 330), str(screen.y + 268), "click", "1")
        run("xdotool", "key", "--clearmodifiers", "alt+o")

        def find_dialog():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid), "--name", "."],
                                   capture_output=True, text=True).stdout.split()
            others = [w for w in found if w != window]
            return others[0] if others else None

        dialog = wait_until("the open dialog", find_dialog, timeout=15)
        time.sleep(0.5)
        screen.shot("3-open-dialog")
        run("xdotool", "windowfocus", "--sync", dialog)
        # The bare name: it opens only if the dialog starts in images256 beside the program.
        run("xdotool", "type", "--delay", "2", os.path.basename(sample))
        run("xdotool", "key", "Return")
        # The first Return may only close the completer's list of matching names.
        time.sleep(0.5)
        if find_dialog() is not None:
            run("xdotool", "key", "Return")
        wait_until("the dialog to close", lambda: find_dialog() is None, timeout=15)

        picture = Image.open(sample).convert("RGB")
        wait_until("the picture in the left pane",
                   lambda: differing(pane(screen.shot(), PANE1), picture) == 0, timeout=15)
        opened = screen.shot("4-opened")
        check(differing(pane(opened, PANE2), framed_copy(picture)) == 0, "the framed copy in the right pane")
        check(darkest(button_face(opened, "save")) <= enabled_ink + 20, "the save button enabled after an open")

        # purple brightens the source in place; the result stays.
        screen.click("purple")
        brightened = purple(picture)
        try:
            wait_until("purple in the left pane",
                       lambda: differing(pane(screen.shot(), PANE1), brightened) == 0, timeout=15)
        except TimeoutError:
            check(False, f"{differing(pane(screen.shot(), PANE1), brightened)} pixels of the left pane "
                         "differ from the purple picture")
        after_purple = screen.shot("5-purple")
        check(differing(pane(after_purple, PANE2), framed_copy(picture)) == 0, "purple leaves the right pane")

        # b/w now gives the grey of the brightened source's blue channel.
        screen.click("b/w")
        grey = grey_of_blue(brightened)
        try:
            wait_until("the grey in the right pane",
                       lambda: differing(pane(screen.shot(), PANE2), grey) == 0, timeout=15)
        except TimeoutError:
            check(False, "the right pane is not the grey of the left pane's blue channel")
        screen.shot("6-bw")

        # save writes the result view beside the program.
        screen.click("save")

        def new_snapshot():
            for name in os.listdir(program_folder):
                path = os.path.join(program_folder, name)
                if name.startswith("Image-") and name.endswith(".bmp") \
                        and snapshots_before.get(name) != os.stat(path).st_mtime_ns:
                    return name
            return None

        snapshot = wait_until("the snapshot file", new_snapshot, timeout=15)
        time.sleep(0.2)
        saved = Image.open(os.path.join(program_folder, snapshot)).convert("RGB")
        check(saved.size == (256, 256) and differing(saved, grey) == 0, f"{snapshot} holds the right pane")
        if snapshot not in snapshots_before:
            os.remove(os.path.join(program_folder, snapshot))

        # e&xit ends the program with status 0.
        screen.click("exit")
        status = process.wait(timeout=15)
        check(status == 0, f"exit status {status}")
    except (TimeoutError, subprocess.SubprocessError) as error:
        check(False, str(error))
        try:
            screen.shot("failure")
        except Exception:
            pass
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        log.close()

    if failures:
        print(f"{len(failures)} check(s) failed; screenshots and the program's output are in {folder}")
        with open(log_path) as output:
            sys.stdout.write(output.read())
        return 1
    print(f"all checks passed; screenshots in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
