#!/usr/bin/env python3
"""The real program on a real X server.

Starts bin/piaskownica under the X server that xvfb-run gives us and drives it from outside with
xdotool as a user would, with fresh empty HOME and XDG folders that must stay empty:

1. Without a display the program says so in one line and ends with status 1.
2. With no window manager: the caption, position, icon, frame hints, and the panes' and buttons'
   pixels on screenshots, then b/w before any picture, the open dialog cancelled, a sample opened by
   its bare name through the dialog (reached with Alt+O, starting in images256), purple, b/w pressed
   with Return on the focused button, save and exit. One screenshot is the README's picture.
3. At QT_SCALE_FACTOR=2 the window, too wide for the screen, is moved onto it.
4. Under a file-size limit a save fails with an error box; the program goes on.
5. A picture named on the command line opens; a file that cannot be read, or two names, give a
   box over blank panes; Qt's -platform option is Qt's.
6. Installed with tools/install.sh into a folder of its own, under openbox: the menu entry (with
   the file it opens and the BMP types it offers to open, in the MIME cache) and icons, the designed place inside the frame, what the frame may offer, the dialog starting in the
   installed images256, and an error box.

The screenshots stay in the output folder for a person to look at.

Usage: window_under_xvfb.py <program> <output folder> [--effects <module>] [--build <build folder> --source <source folder>]
       (without --build and --source the installed run is left out; with --effects the program runs
       from a copy in the output folder, with that effects module beside it in place of the user's,
       and the samples reached through a link)
"""

import argparse
import os
import resource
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

# Every wait below is for an event: a window mapped or gone, pixels changed, a file written, a
# process ended. The timeouts only bound how long a failing run takes; a busy machine, or a
# sanitizer build, may need all of that.
WAIT = 60.0


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return condition


def run(*args, timeout=WAIT):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=timeout).stdout


def wait_until(what, predicate, timeout=WAIT):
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
        self.locate()

    def locate(self):
        """Reads where the window is now."""
        # xwininfo, not xdotool: under a window manager that puts the window into a frame, xdotool
        # counts the frame's offset twice.
        info = dict(line.strip().split(": ", 1) for line in run("xwininfo", "-id", self.window).splitlines() if ": " in line)
        self.x, self.y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
        self.width, self.height = int(info["Width"]), int(info["Height"])

    def shot(self, name=None):
        path = os.path.join(self.folder, (name or "latest") + ".png")
        run("import", "-window", "root", "png24:" + path)
        screen = Image.open(path).convert("RGB")
        return screen.crop((self.x, self.y, self.x + self.width, self.y + self.height))

    def click(self, button, scale=1):
        left, top = BUTTONS[button]
        run("xdotool", "mousemove", "--sync", str(self.x + (left + BUTTON_SIZE[0] // 2) * scale),
            str(self.y + (top + BUTTON_SIZE[1] // 2) * scale), "click", "1")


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


def cardinals(window, name):
    """A window property of 32-bit numbers, or None when the window has none."""
    text = run("xprop", "-id", window, "-notype", name)
    if "=" not in text:
        return None
    return [int(v, 0) for v in text.split("=", 1)[1].replace(",", " ").split()]


def atoms(window, name):
    text = run("xprop", "-id", window, "-notype", name)
    return set(text.split("=", 1)[1].replace(",", " ").split()) if "=" in text else set()


# _MOTIF_WM_HINTS: flags, functions, decorations.
MWM_FUNC_MINIMIZE, MWM_FUNC_MAXIMIZE, MWM_FUNC_CLOSE = 0x08, 0x10, 0x20
MWM_DECOR_MINIMIZE, MWM_DECOR_MAXIMIZE = 0x20, 0x40


def frame_offers(window):
    """What the window asks its frame for, from its _MOTIF_WM_HINTS."""
    hints = cardinals(window, "_MOTIF_WM_HINTS") or [0, 0, 0]
    functions, decorations = hints[1], hints[2]
    offers = set()
    for name, function, decoration in (("minimize", MWM_FUNC_MINIMIZE, MWM_DECOR_MINIMIZE),
                                       ("maximize", MWM_FUNC_MAXIMIZE, MWM_DECOR_MAXIMIZE)):
        if functions & function or decorations & decoration:
            offers.add(name)
    if functions & MWM_FUNC_CLOSE:
        offers.add("close")
    return offers


def fresh_user_folders(folder):
    """Empty HOME and XDG folders for one run of the program, as environment variables."""
    names = ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME")
    folders = {}
    for name in names:
        path = os.path.join(folder, name.lower())
        os.makedirs(path)
        folders[name] = path
    return folders


def check_still_empty(folders, when):
    for name, path in folders.items():
        left = sorted(os.path.relpath(os.path.join(root, entry), path)
                      for root, dirs, files in os.walk(path) for entry in dirs + files)
        check(not left, f"{name} after {when} holds {left}")


class Program:
    """One run of the program, with its output in a log."""

    def __init__(self, program, environment, log_path, preexec_fn=None, arguments=(), cwd=None):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen([program, *arguments], env=environment, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=preexec_fn, cwd=cwd)

    def windows(self):
        # --all: the process's windows that have a name; xdotool's default takes windows that
        # match either, every named window of every client.
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--name", "."],
                               capture_output=True, text=True).stdout.split()
        return found

    def main_window(self):
        def found():
            for window in self.windows():
                if run("xdotool", "getwindowname", window).strip() == CAPTION:
                    return window
            return self.process.poll() is not None
        window = wait_until("the window", found)
        if window is True:
            raise RuntimeError(f"the program ended with status {self.process.returncode} before showing its window "
                               f"(see {self.log_path})")
        return window

    def other_window(self, main, what, besides=(), timeout=WAIT):
        """A window of the program that is neither the main window nor one of `besides`: a window
        that is closing may still be mapped when the next one maps."""
        def found():
            others = [w for w in self.windows() if w != main and w not in besides]
            return others[0] if others else None
        return wait_until(what, found, timeout=timeout)

    def no_other_window(self, main, what):
        wait_until(what, lambda: not [w for w in self.windows() if w != main])

    def wait(self, timeout=WAIT):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


def painted(screen, what="the first paint"):
    # Painted once the margin shows the window's colour instead of the black root. Qt paints a
    # newly shown window whole and puts it on the screen in one go.
    wait_until(what, lambda: screen.shot().getpixel((4, 4)) != BLACK)


def focus(window):
    """Gives `window` the keyboard and waits until the server has moved it there. Without a window
    manager nothing else does: after a dialog closes the focus may stay on its gone window, and a
    shortcut reaches a window only once it is active."""
    run("xdotool", "windowfocus", "--sync", window)


def panes_show(screen, what, left=None, right=None):
    """Waits until the left and right panes (where given) show these pictures; the screenshot
    then, or None after a failed check naming how many pixels still differ."""
    def shown():
        shot = screen.shot()
        if left is not None and differing(pane(shot, PANE1), left) != 0:
            return None
        if right is not None and differing(pane(shot, PANE2), right) != 0:
            return None
        return shot
    try:
        return wait_until(what, shown)
    except TimeoutError:
        shot = screen.shot()
        counts = [f"{name} pane: {differing(pane(shot, corner), picture)} pixels differ"
                  for name, corner, picture in (("left", PANE1, left), ("right", PANE2, right)) if picture is not None]
        check(False, f"{what}: {', '.join(counts)}")
        return None


def type_into_dialog(dialog, name):
    """Chooses `name` in the open dialog as a user would, by typing it and pressing Return.

    The name goes in quotes, as the dialog also takes names: nothing starts with a quote, so the
    completer's list of matching names never opens. Unquoted, that list opens or not depending on
    whether the folder was listed before the keys came, and a Return may then only close the list;
    a second Return sent to make sure may land on the window once the dialog has gone.
    """
    focus(dialog)
    run("xdotool", "type", "--delay", "2", f'"{name}"')
    run("xdotool", "key", "Return")


def check_no_display(program, folder):
    """Without a display: one line on standard error and status 1, for both ways of having none."""
    base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    name = os.path.basename(program)
    cases = (
        ({}, f"{name}: no display: set DISPLAY or WAYLAND_DISPLAY"),
        ({"DISPLAY": ":65534"}, f"{name}: no window can show: could not connect to display :65534"),
    )
    for index, (extra, line) in enumerate(cases):
        folders = fresh_user_folders(os.path.join(folder, f"no-display-{index}"))
        result = subprocess.run([program], env=dict(base, **extra, **folders), capture_output=True, text=True, timeout=30)
        check(result.returncode == 1, f"without a display ({extra}) the status is {result.returncode}, not 1")
        check(result.stderr == line + "\n", f"without a display ({extra}) standard error is {result.stderr!r}, not {line!r}")
        check(result.stdout == "", f"without a display ({extra}) standard output is {result.stdout!r}")
        check_still_empty(folders, "a start without a display")


def session(program, folder, environment):
    """The main run, with no window manager: what the window shows and does."""
    program_folder = os.path.dirname(os.path.abspath(program))
    sample = os.path.join(program_folder, "images256", "landscape-24bit.bmp")
    snapshots_before = {name: os.stat(os.path.join(program_folder, name)).st_mtime_ns
                        for name in os.listdir(program_folder) if name.startswith("Image-")}
    folders = fresh_user_folders(os.path.join(folder, "user"))
    running = Program(program, dict(environment, **folders), os.path.join(folder, "program.log"))
    try:
        window = running.main_window()
        screen = Screen(folder, window)
        painted(screen)

        # Caption, place, size, icon, and what the frame may offer.
        check(run("xdotool", "getwindowname", window).strip() == CAPTION, "caption")
        check((screen.x, screen.y) == POSITION, f"window at {screen.x},{screen.y}, not {POSITION}")
        check(SMALLEST[0] <= screen.width <= LARGEST[0] and SMALLEST[1] <= screen.height <= LARGEST[1],
              f"window size {screen.width}x{screen.height}")
        icons = [(w, h, pixels) for w, h, pixels in icon_entries(window) if (w, h) == (32, 32)]
        if check(icons, "a 32x32 window icon"):
            opaque = {p & 0xFFFFFF for p in icons[0][2] if p >> 24 == 0xFF}
            check(len(opaque) <= 16, f"the icon has {len(opaque)} colours, not at most 16")
            check(len(opaque) >= 4, f"the icon has only {len(opaque)} colours: is it drawn?")
        # The window has a fixed size: maximizing would do nothing.
        offers = frame_offers(window)
        check(offers == {"minimize", "close"}, f"the window asks its frame for {sorted(offers)}, not minimize and close")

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
                   lambda: colours(pane(screen.shot(), PANE2)) == {WHITE})
        after_bw = screen.shot("2-bw-before-open")
        check(colours(pane(after_bw, PANE1)) == {WHITE}, "left pane white after b/w")

        # 3, 4 and 5 do nothing. The dialog below opens only once these clicks are handled, and
        # the panes are looked at again when it has gone.
        for button in ("3", "4", "5"):
            screen.click(button)

        # The dialog, reached by the Alt+O accelerator, cancelled: nothing changes.
        focus(window)
        run("xdotool", "key", "--clearmodifiers", "alt+o")
        dialog = running.other_window(window, "the open dialog")
        focus(dialog)
        run("xdotool", "key", "Escape")
        running.no_other_window(window, "the cancelled dialog to close")
        # The window paints again where the dialog was.
        panes_show(screen, "3, 4, 5 and a cancelled dialog change nothing", pane(after_bw, PANE1), pane(after_bw, PANE2))

        # Open a sample through the dialog.
        focus(window)
        run("xdotool", "key", "--clearmodifiers", "alt+o")
        dialog = running.other_window(window, "the open dialog")
        painted(Screen(folder, dialog), "the open dialog's first paint")
        screen.shot("3-open-dialog")
        # The bare name: it opens only if the dialog starts in images256 beside the program.
        type_into_dialog(dialog, os.path.basename(sample))
        running.no_other_window(window, "the dialog to close")

        picture = Image.open(sample).convert("RGB")
        if panes_show(screen, "the picture in the left pane and its framed copy in the right", picture, framed_copy(picture)):
            opened = screen.shot("4-opened")
            check(darkest(button_face(opened, "save")) <= enabled_ink + 20, "the save button enabled after an open")

        # purple brightens the source in place; the result stays.
        screen.click("purple")
        brightened = purple(picture)
        if panes_show(screen, "purple in the left pane, the right pane unchanged", brightened, framed_copy(picture)):
            screen.shot("5-purple")

        # Return presses the focused button: from purple, which the click focused, back past exit to
        # b/w, which gives the grey of the brightened source's blue channel.
        focus(window)
        run("xdotool", "key", "--clearmodifiers", "shift+Tab", "shift+Tab")
        run("xdotool", "key", "--clearmodifiers", "Return")
        grey = grey_of_blue(brightened)
        panes_show(screen, "Return on the focused b/w: the grey of the left pane's blue channel in the right pane", right=grey)
        check(running.process.poll() is None, "the program still runs after Return on b/w")
        screen.shot("6-bw").save(os.path.join(folder, "readme-window.png"))

        # save writes the result view beside the program, named after the minute of the click.
        clicked = time.time()
        screen.click("save")

        def new_snapshot():
            for name in os.listdir(program_folder):
                path = os.path.join(program_folder, name)
                if name.startswith("Image-") and name.endswith(".bmp") \
                        and snapshots_before.get(name) != os.stat(path).st_mtime_ns:
                    return name
            return None

        snapshot = wait_until("the snapshot file", new_snapshot)
        # The clock is read between the click and now: a minute may have turned over in between.
        minutes = range(int(clicked) // 60, int(time.time()) // 60 + 1)
        names = [time.strftime("Image-%Y-%m-%d-%H-%M.bmp", time.localtime(minute * 60)) for minute in minutes]
        check(snapshot in names, f"the snapshot is named {snapshot}, not {' or '.join(names)}")
        # Complete once it has its name: the save renames the finished file into place.
        saved = Image.open(os.path.join(program_folder, snapshot)).convert("RGB")
        check(saved.size == (256, 256) and differing(saved, grey) == 0, f"{snapshot} holds the right pane")
        if snapshot not in snapshots_before:
            os.remove(os.path.join(program_folder, snapshot))

        # e&xit ends the program with status 0.
        screen.click("exit")
        status = running.wait()
        check(status == 0, f"exit status {status}")
        check_still_empty(folders, "open, cancel and exit")
    finally:
        running.stop()


def scale_two(program, folder, environment):
    """At scale 2 on the 1280x1024 screen the window is 1348 pixels wide: it goes to the left edge,
    at its designed height."""
    folders = fresh_user_folders(os.path.join(folder, "user-scale-2"))
    running = Program(program, dict(environment, QT_SCALE_FACTOR="2", **folders), os.path.join(folder, "program-scale-2.log"))
    try:
        window = running.main_window()
        screen = Screen(folder, window)
        painted(screen)
        screen.shot("7-scale-2")
        check((screen.x, screen.y) == (0, 2 * POSITION[1]),
              f"at scale 2 the window is at {screen.x},{screen.y}, not 0,{2 * POSITION[1]}")
        check((screen.width, screen.height) == (2 * 674, 2 * 273), f"at scale 2 the window is {screen.width}x{screen.height}")
        screen.click("exit", scale=2)
        check(running.wait() == 0, "exit status at scale 2")
        check_still_empty(folders, "a run at scale 2")
    finally:
        running.stop()


def file_size_limit(program, folder, environment):
    """Under a file-size limit smaller than any snapshot, save fails with an error box instead of
    the limit's signal ending the program, and leaves nothing beside the program."""
    program_folder = os.path.dirname(os.path.abspath(program))
    before = sorted(os.listdir(program_folder))
    limit = 4096

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    folders = fresh_user_folders(os.path.join(folder, "user-file-size-limit"))
    running = Program(program, dict(environment, **folders), os.path.join(folder, "program-file-size-limit.log"),
                      preexec_fn=limited)
    try:
        window = running.main_window()
        screen = Screen(folder, window)
        painted(screen)
        # An open enables save, with a 256x256 result: larger than the limit in any format.
        focus(window)
        run("xdotool", "key", "--clearmodifiers", "alt+o")
        type_into_dialog(running.other_window(window, "the open dialog"), "landscape-24bit.bmp")
        running.no_other_window(window, "the dialog to close")
        picture = Image.open(os.path.join(program_folder, "images256", "landscape-24bit.bmp")).convert("RGB")
        panes_show(screen, "the opened picture", picture, framed_copy(picture))
        screen.click("save")

        def box_or_end():
            if running.process.poll() is not None:
                return "ended"
            others = [w for w in running.windows() if w != window]
            return others[0] if others else None
        box = wait_until("an error box after a save past the file-size limit", box_or_end)
        if not check(box != "ended", f"a save past the file-size limit ended the program with status {running.process.returncode}"):
            return
        screen.shot("11-file-size-limit")
        focus(box)
        run("xdotool", "key", "Return")
        running.no_other_window(window, "the error box to close")
        check(sorted(os.listdir(program_folder)) == before,
              f"a save past the file-size limit left {sorted(set(os.listdir(program_folder)) - set(before))}")
        screen.click("exit")
        check(running.wait() == 0, "exit status after a save past the file-size limit")
        check_still_empty(folders, "a run under a file-size limit")
    finally:
        running.stop()


def command_line(program, folder, environment):
    """A picture named on the command line opens once the window shows; a file that cannot be read,
    or two names, give an error box over blank panes. Qt's own options are Qt's: the window shows on
    this server, through -platform xcb, where the environment asks for none."""
    samples = os.path.join(os.path.dirname(os.path.abspath(program)), "images256")
    not_a_picture = os.path.join(folder, "not-a-picture.bmp")
    with open(not_a_picture, "w") as text:
        text.write("not a picture\n")
    picture = Image.open(os.path.join(samples, "landscape-24bit.bmp")).convert("RGB")
    cases = (
        ("opened", ["-platform", "xcb", "landscape-24bit.bmp"], {"QT_QPA_PLATFORM": "offscreen"}, False),
        ("not a picture", [not_a_picture], {}, True),
        ("two names", ["landscape-8bit.bmp", "landscape-24bit.bmp"], {}, True),
    )
    for index, (name, arguments, platform, box_expected) in enumerate(cases):
        folders = fresh_user_folders(os.path.join(folder, f"user-command-line-{index}"))
        # Started in images256, so that a bare name is found only as the folder the program
        # started in, which the window leaves for its own as it shows.
        running = Program(program, dict(environment, **platform, **folders),
                          os.path.join(folder, f"program-command-line-{index}.log"), arguments=arguments, cwd=samples)
        try:
            window = running.main_window()
            screen = Screen(folder, window)
            painted(screen)
            if box_expected:
                box = running.other_window(window, f"the error box ({name})")
                painted(Screen(folder, box), f"the error box's first paint ({name})")
                screen.shot(f"12-command-line-{index}-box")
                focus(box)
                run("xdotool", "key", "Return")
                running.no_other_window(window, f"the error box to close ({name})")
                shot = screen.shot(f"12-command-line-{index}")
                background = shot.getpixel((4, 4))
                for side, corner in (("left", PANE1), ("right", PANE2)):
                    check(colours(pane(shot, corner)) == {background}, f"{name}: the {side} pane is not blank")
            else:
                if panes_show(screen, "the picture named on the command line", picture, framed_copy(picture)):
                    screen.shot(f"12-command-line-{index}")
                check(not [w for w in running.windows() if w != window], "a picture named on the command line gives no box")
            screen.click("exit")
            check(running.wait() == 0, f"exit status after {name}")
            check_still_empty(folders, f"a run with {name} on the command line")
        finally:
            running.stop()


def installed(source, build, folder, environment):
    """tools/install.sh into a folder of its own, then the installed program under openbox."""
    prefix = os.path.join(folder, "installed")
    installer_folders = fresh_user_folders(os.path.join(folder, "installer-user"))
    result = subprocess.run(["bash", os.path.join(source, "tools", "install.sh"), prefix, build],
                            env=dict(environment, **installer_folders), capture_output=True, text=True, timeout=120)
    if not check(result.returncode == 0, f"tools/install.sh ended with {result.returncode}: {result.stderr}"):
        return

    # A self-contained folder: the program, the CLI and the samples beside the program, the entry
    # and the icons.
    program = os.path.join(prefix, "bin", "piaskownica")
    for path in (program, os.path.join(prefix, "bin", "piaskownica-cli")):
        check(os.access(path, os.X_OK), f"{path} is installed")
    check(os.path.isfile(os.path.join(prefix, "bin", "images256", "landscape-24bit.bmp")), "images256 beside the installed program")
    entry = os.path.join(prefix, "share", "applications", "piaskownica.desktop")
    validation = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    check(validation.returncode == 0 and not validation.stdout.strip(),
          f"desktop-file-validate: {validation.stdout}{validation.stderr}")
    lines = dict(line.rstrip("\n").split("=", 1) for line in open(entry) if "=" in line)
    check(lines.get("Exec") == f'"{program}" %f', f"the entry starts {lines.get('Exec')}, not the installed program with a file")
    check(lines.get("MimeType") == "image/bmp;image/x-bmp;", f"the entry opens {lines.get('MimeType')}, not BMP files")
    check(lines.get("Icon") == "piaskownica", f"the entry's icon is {lines.get('Icon')}")
    hicolor = os.path.join(prefix, "share", "icons", "hicolor")
    small = Image.open(os.path.join(hicolor, "32x32", "apps", "piaskownica.png")).convert("RGBA")
    large = Image.open(os.path.join(hicolor, "128x128", "apps", "piaskownica.png")).convert("RGBA")
    check(small.size == (32, 32) and large.size == (128, 128), f"icon sizes {small.size} and {large.size}")
    check(differing(large, small.resize((128, 128), Image.NEAREST)) == 0, "the 128x128 icon is the 32x32 design")
    # Registered for the user: the desktop's menu finds the entry and the icon there.
    data = installer_folders["XDG_DATA_HOME"]
    registered = os.path.join(data, "applications", "piaskownica.desktop")
    check(os.path.isfile(registered) and open(registered).read() == open(entry).read(), "the entry is registered")
    for size in ("32x32", "128x128"):
        check(os.path.isfile(os.path.join(data, "icons", "hicolor", size, "apps", "piaskownica.png")),
              f"the {size} icon is registered")
    # A file manager offers the program for BMP files from the MIME cache of the entry's folder.
    cache = os.path.join(data, "applications", "mimeinfo.cache")
    offered = [line.strip() for line in open(cache)] if os.path.isfile(cache) else []
    for kind in ("image/bmp", "image/x-bmp"):
        check(any(line.startswith(kind + "=") and "piaskownica.desktop" in line.split("=", 1)[1].split(";") for line in offered),
              f"the MIME cache offers piaskownica.desktop for {kind}")

    # Pictures only the installed folder holds: one that opens and one that does not.
    samples = os.path.join(prefix, "bin", "images256")
    shutil.copy(os.path.join(samples, "landscape-8bit.bmp"), os.path.join(samples, "only-here.bmp"))
    with open(os.path.join(samples, "not-a-picture.bmp"), "w") as text:
        text.write("not a picture\n")

    manager_home = os.path.join(folder, "openbox-home")
    os.makedirs(manager_home)
    manager = subprocess.Popen(["openbox"], env=dict(environment, HOME=manager_home),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    folders = fresh_user_folders(os.path.join(folder, "user-installed"))
    running = None
    try:
        wait_until("openbox", lambda: "window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout)
        running = Program(program, dict(environment, **folders), os.path.join(folder, "program-installed.log"))
        window = running.main_window()
        extents = wait_until("the frame", lambda: cardinals(window, "_NET_FRAME_EXTENTS"))
        left, _, top, _ = extents
        screen = Screen(folder, window)

        # The frame sits at the designed place, around the window. The manager may move the window
        # into its frame after it maps: wait for it to arrive there.
        def framed_in_place():
            screen.locate()
            return (screen.x - left, screen.y - top) == POSITION
        try:
            wait_until("the frame at the designed place", framed_in_place)
        except TimeoutError:
            check(False, f"the frame at {screen.x - left},{screen.y - top}, not {POSITION}")
        painted(screen)
        allowed = atoms(window, "_NET_WM_ALLOWED_ACTIONS")
        check(not allowed & {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"},
              f"openbox lets the fixed-size window {sorted(allowed)}")
        check("_NET_WM_ACTION_CLOSE" in allowed and "_NET_WM_ACTION_MINIMIZE" in allowed, "openbox lets the window close and minimize")

        # The dialog starts in the installed images256: the name of a picture only it holds opens.
        run("xdotool", "windowactivate", "--sync", window)
        run("xdotool", "key", "--clearmodifiers", "alt+o")
        dialog = running.other_window(window, "the open dialog")
        painted(Screen(folder, dialog), "the open dialog's first paint")
        screen.shot("8-installed-dialog")
        type_into_dialog(dialog, "only-here.bmp")
        running.no_other_window(window, "the dialog to close")
        picture = Image.open(os.path.join(samples, "only-here.bmp")).convert("RGB")
        if panes_show(screen, "the sample only the installed images256 holds, in the left pane", picture):
            screen.shot("9-installed-opened")

        # An error box asks its frame for the close button alone.
        run("xdotool", "windowactivate", "--sync", window)
        run("xdotool", "key", "--clearmodifiers", "alt+o")
        dialog = running.other_window(window, "the open dialog")
        type_into_dialog(dialog, "not-a-picture.bmp")
        box = running.other_window(window, "the error box", besides=(dialog,))
        painted(Screen(folder, box), "the error box's first paint")
        screen.shot("10-error-box")
        offers = frame_offers(box)
        check(offers == {"close"}, f"the error box asks its frame for {sorted(offers)}, not the close button alone")
        run("xdotool", "windowactivate", "--sync", box)
        run("xdotool", "key", "Return")
        running.no_other_window(window, "the error box to close")

        screen.click("exit")
        check(running.wait() == 0, "exit status of the installed program")
        check_still_empty(folders, "a run of the installed program")
    finally:
        if running is not None:
            running.stop()
        manager.terminate()
        manager.wait(timeout=15)


def beside_module(program, module, into):
    """A copy of the program in `into`, with `module` beside it as its effects module and a link to
    the samples beside the original: what the clicks on "3" to "5" run is the tests' own."""
    os.makedirs(into, exist_ok=True)
    copy = os.path.join(into, os.path.basename(program))
    shutil.copy2(program, copy)
    shutil.copy2(module, os.path.join(into, "piaskownica-effects.so"))
    os.symlink(os.path.join(os.path.dirname(os.path.abspath(program)), "images256"), os.path.join(into, "images256"))
    return copy


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("program")
    arguments.add_argument("folder")
    arguments.add_argument("--build")
    arguments.add_argument("--source")
    arguments.add_argument("--effects")
    options = arguments.parse_args()
    program, folder = options.program, options.folder
    # The program and this script share a zone 13:45 ahead of UTC: a snapshot named from UTC, or
    # with the hour or minute offset lost, cannot pass for the local time of the click.
    os.environ["TZ"] = "EAST-13:45"
    time.tzset()
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    runtime = os.path.join(folder, "runtime")
    os.makedirs(runtime, mode=0o700)
    environment = dict(os.environ, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime)
    environment.pop("QT_SCALE_FACTOR", None)
    if options.effects:
        program = beside_module(program, options.effects, os.path.join(folder, "program"))

    def server_answers():
        return subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True).returncode == 0

    check_no_display(program, folder)
    # The server runs with -noreset: without it, it resets whenever its last client leaves, such as
    # the probe below, and refuses a program that connects during the reset.
    wait_until("the X server", server_answers, timeout=30.0)
    parts = [lambda: session(program, folder, environment), lambda: scale_two(program, folder, environment),
             lambda: file_size_limit(program, folder, environment), lambda: command_line(program, folder, environment)]
    if options.build and options.source:
        parts.append(lambda: installed(options.source, options.build, folder, environment))
    for index, part in enumerate(parts):
        try:
            part()
        except (TimeoutError, RuntimeError, subprocess.SubprocessError) as error:
            check(False, str(error))
            try:
                run("import", "-window", "root", "png24:" + os.path.join(folder, f"failure-{index}.png"))
            except subprocess.SubprocessError:
                pass

    if failures:
        print(f"{len(failures)} check(s) failed; screenshots and the program's output are in {folder}")
        for log in sorted(name for name in os.listdir(folder) if name.endswith(".log")):
            print(f"--- {log}")
            with open(os.path.join(folder, log)) as output:
                sys.stdout.write(output.read())
        return 1
    print(f"all checks passed; screenshots in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
