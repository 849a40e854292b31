#!/usr/bin/python3
"""Runs the utility against the simulated bus and drives its window as a user
does, through the accessibility bus.

usage: drive.py SIM PROGRAM OUT_DIR [SIM_OPTION]... -- [STEP]...

Needs a display and a session bus of its own (run-e2e gives both).  Starts
SIM [SIM_OPTION]... --dump OUT_DIR/bus.dump -- PROGRAM, then runs the steps in
order; each waits, under a hang guard, for what it needs:

  wait=TEXT        a label of the main window shows TEXT
  gone=TEXT        no label of the main window shows TEXT
  click=NAME[#N]   the button NAME of the main window (the N-th of that name,
                   in the window's order), once it shows and is sensitive
  address=N        the address spin button set to N
  new-address=N    the spin button of the address edit row set to N
  address-is=N     the address spin button reads N
  choose=PATH      the open file chooser: "File System" in Places, Ctrl+L on
                   the file list, PATH in the location entry, Open
  dialog=TEXT      an error dialog that shows TEXT is up
  answer           its OK pressed, and the dialog gone
  interface-bar, device-bar, run-bar
                   that progress bar shows
  held             a loader of the simulator holds its download (--hold)
  idle             no progress bar shows
  release          SIGUSR1 to the simulator: its loaders' holds end
  shot=NAME        OUT_DIR/NAME.png: the program's windows as they show now

Prints a line per step ("step=..."), per dialog seen ("dialog=TEXT") and per
screenshot ("shot=PATH"); then the window's state ("label=TEXT",
"button=NAME#N showing=0|1 sensitive=0|1", "address=N", "bar=NAME showing=0|1",
"window=TITLE"), "program=running" when the program is still
there, and after ending the simulator (which ends the program) "sim=STATUS".
Exits non-zero when a step failed ("failed=STEP: why").
"""
import os
import signal
import subprocess
import sys
import time
import warnings

TITLE = "Vorlenz Utility Program"
CHOOSER = "Select Firmware"
# Hang guards, never timing assertions: a step normally ends within seconds
# (an Upgrade All over the whole bus within some 15 s, slower under the
# sanitizers).
GUARD_S = float(os.environ.get("VORLENZ_E2E_GUARD", "240"))
POLL_S = 0.05
BARS = ("interface-bar", "device-bar", "run-bar")  # in the window's order
SCREEN = (800, 600)  # run-e2e's display

# The stock buttons read "OK", "Open" and "Cancel" only in the C locale.
os.environ.update(GTK_MODULES="gail:atk-bridge", LANG="C.UTF-8", LC_ALL="C.UTF-8", LANGUAGE="C")
os.environ.pop("NO_AT_BRIDGE", None)

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


class Failed(Exception):
    pass


class Driver:
    def __init__(self, sim, out_dir):
        self.sim = sim
        self.out_dir = out_dir

    # --- the tree -----------------------------------------------------------

    def toplevels(self):
        out = []
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            for j in range(app.get_child_count()):
                win = app.get_child_at_index(j)
                if win is not None:
                    out.append(win)
        return out

    @staticmethod
    def walk(node):
        yield node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield from Driver.walk(child)

    @staticmethod
    def has(node, state):
        return node.get_state_set().contains(state)

    @staticmethod
    def showing(node):
        return Driver.has(node, Atspi.StateType.SHOWING)

    @staticmethod
    def sensitive(node):
        return Driver.has(node, Atspi.StateType.SENSITIVE)

    @staticmethod
    def of_role(node, role, name=None):
        return [n for n in Driver.walk(node) if n.get_role() == role and (name is None or n.get_name() == name)]

    def window(self):
        for win in self.toplevels():
            if win.get_name() == TITLE:
                return win
        return None

    def main_window(self):
        return self.until("the main window", self.window)

    def showing_labels(self, node):
        return [n.get_name() for n in self.of_role(node, Atspi.Role.LABEL) if self.showing(n)]

    def alerts(self):
        return [w for w in self.toplevels() if w.get_role() == Atspi.Role.ALERT and self.showing(w)]

    def spin(self, which):
        """The address spin button sits between the two arrow buttons; the
        edit row's between nothing and OK."""
        for node in self.of_role(self.main_window(), Atspi.Role.SPIN_BUTTON):
            parent = node.get_parent()
            siblings = [parent.get_child_at_index(i) for i in range(parent.get_child_count())]
            names = [s.get_name() for s in siblings if s is not None and s.get_role() == Atspi.Role.PUSH_BUTTON]
            if (which == "address") == (names == ["", ""]):
                return node
        raise Failed("no %s spin button" % which)

    def bars(self):
        return dict(zip(BARS, self.of_role(self.main_window(), Atspi.Role.PROGRESS_BAR)))

    # --- waiting --------------------------------------------------------------

    def until(self, what, probe):
        deadline = time.monotonic() + GUARD_S
        while True:
            try:
                result = probe()
            except GLib.Error:
                result = None  # the tree changed while we read it
            if result:
                return result
            if self.sim.poll() is not None:
                raise Failed("waiting for %s: the simulator ended (%s)" % (what, self.sim.returncode))
            if time.monotonic() > deadline:
                raise Failed("%s never came" % what)
            time.sleep(POLL_S)

    def press(self, button):
        """A real click of the pointer, as a user gives it.  The toolkit's
        own "click" action goes on using the button after its handler ran,
        and the handlers of Open and OK delete the button's window; and a
        click on an insensitive button is dropped without a word: wait until
        it takes one."""
        name = button.get_name() or "a button"
        self.until("%s to show and be sensitive" % name, lambda: self.showing(button) and self.sensitive(button))
        r = button.get_extents(Atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(r.x + r.width // 2), str(r.y + r.height // 2), "click", "1",
                        # Off every window again: no button stays lit.
                        "mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1)], check=True)

    # --- the steps -------------------------------------------------------------

    def step_wait(self, text):
        self.until("a label %r" % text, lambda: text in self.showing_labels(self.main_window()))

    def step_gone(self, text):
        self.until("no label %r" % text, lambda: text not in self.showing_labels(self.main_window()))

    def step_click(self, arg):
        name, _, nth = arg.partition("#")
        buttons = self.until("a button %r" % name,
                             lambda: self.of_role(self.main_window(), Atspi.Role.PUSH_BUTTON, name))
        if not nth and len(buttons) != 1:
            raise Failed("%d buttons %r" % (len(buttons), name))
        index = int(nth) - 1 if nth else 0
        if index >= len(buttons):
            raise Failed("no button %s" % arg)
        self.press(buttons[index])

    def set_spin(self, which, value):
        spin = self.until("the %s spin button" % which, lambda: self.spin(which))
        self.until("the %s spin button to show and be sensitive" % which,
                   lambda: self.showing(spin) and self.sensitive(spin))
        spin.set_current_value(float(value))
        self.until("the %s spin button at %s" % (which, value),
                   lambda: int(round(spin.get_current_value())) == int(value))

    def step_address(self, value):
        self.set_spin("address", value)

    def step_new_address(self, value):
        self.set_spin("new-address", value)

    def step_address_is(self, value):
        self.until("the address at %s" % value,
                   lambda: int(round(self.spin("address").get_current_value())) == int(value))

    def chooser(self):
        for win in self.toplevels():
            if win.get_name() == CHOOSER and self.showing(win):
                return win
        return None

    def step_choose(self, path):
        chooser = self.until("the file chooser", self.chooser)
        # It opens on "Recently Used", where Ctrl+L does nothing: a folder first.
        places = self.until("the Places list", lambda: self.of_role(chooser, Atspi.Role.TABLE, "Places"))[0]
        cell = self.until("File System in Places",
                          lambda: self.of_role(places, Atspi.Role.TABLE_CELL, "File System"))[0]
        row = cell.get_parent()
        places.select_child(row.get_index_in_parent())
        files = self.until("the file list", lambda: self.of_role(chooser, Atspi.Role.TABLE, "Files"))[0]

        def entry():
            found = [n for n in self.of_role(chooser, Atspi.Role.TEXT) if self.showing(n)]
            return found[0] if found else None

        # The location entry comes only with a real Ctrl+L to the focused
        # file list; a key sent before the focus has moved is lost, so it is
        # sent again while the entry has not come.
        deadline = time.monotonic() + GUARD_S
        location = None
        while location is None:
            files.grab_focus()
            self.until("the file list to take the focus", lambda: self.has(files, Atspi.StateType.FOCUSED))
            subprocess.run(["xdotool", "key", "ctrl+l"], check=True)
            for _ in range(40):
                location = entry()
                if location is not None:
                    break
                time.sleep(POLL_S)
            if time.monotonic() > deadline:
                raise Failed("the location entry never came")
        location.set_text_contents(path)
        self.until("the location entry to read %s" % path, lambda: location.get_text(0, -1) == path)
        self.press(self.until("Open", lambda: self.of_role(chooser, Atspi.Role.PUSH_BUTTON, "Open"))[0])
        self.until("the chooser to go", lambda: self.chooser() is None)

    def step_dialog(self, text):
        self.until("a dialog %r" % text,
                   lambda: any(text in self.showing_labels(a) for a in self.alerts()))
        print("dialog=" + text)

    def step_answer(self, _):
        alert = self.until("a dialog", lambda: (self.alerts() or [None])[0])
        self.press(self.until("its OK", lambda: self.of_role(alert, Atspi.Role.PUSH_BUTTON, "OK"))[0])
        self.until("the dialog to go", lambda: not self.alerts())

    def step_bar(self, name, _):
        self.until(name, lambda: self.showing(self.bars()[name]))

    def step_held(self, _):
        """The fraction of a progress bar cannot be read here (the toolkit
        gives its bars no value), so the simulator says when its loader
        holds: the window has then set the bar to what the loader took."""
        log = os.path.join(self.out_dir, "vorlenz.log")

        def holds():
            with open(log, errors="replace") as f:
                return any(" holds its download at " in line for line in f)

        self.until("a loader to hold", holds)

    def step_idle(self, _):
        self.until("no progress bar", lambda: not any(self.showing(b) for b in self.bars().values()))

    def step_release(self, _):
        os.kill(self.sim.pid, signal.SIGUSR1)

    def step_shot(self, name):
        self.shot(name)

    def shot(self, name):
        """The smallest piece of the screen that holds every window of the
        program that shows (there is no window manager: no frames)."""
        left, top, right, bottom = None, None, 0, 0
        for win in self.toplevels():
            if not self.showing(win):
                continue
            r = win.get_extents(Atspi.CoordType.SCREEN)
            left = r.x if left is None else min(left, r.x)
            top = r.y if top is None else min(top, r.y)
            right, bottom = max(right, r.x + r.width), max(bottom, r.y + r.height)
        path = os.path.join(self.out_dir, name + ".png")
        crop = [] if left is None else ["-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top), "+repage"]
        # Nothing is asserted on the picture: a moment for the toolkit to
        # paint what it has just shown.
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root"] + crop + [path], check=True)
        print("shot=" + path)

    def run(self, step):
        verb, _, arg = step.partition("=")
        if verb in BARS:
            self.step_bar(verb, arg)
        else:
            handler = getattr(self, "step_" + verb.replace("-", "_"), None)
            if handler is None:
                raise Failed("no such step")
            handler(arg)
        print("step=" + step)
        sys.stdout.flush()

    # --- the report ---------------------------------------------------------------

    def report(self):
        win = self.window()
        if win is None:
            print("window=none")
            return
        for text in self.showing_labels(win):
            print("label=" + text)
        count = {}
        for button in self.of_role(win, Atspi.Role.PUSH_BUTTON):
            name = button.get_name()
            if not name:
                continue
            count[name] = count.get(name, 0) + 1
            print("button=%s#%d showing=%d sensitive=%d"
                  % (name, count[name], self.showing(button), self.sensitive(button)))
        print("address=%d" % int(round(self.spin("address").get_current_value())))
        for name, bar in self.bars().items():
            print("bar=%s showing=%d" % (name, self.showing(bar)))
        for top in self.toplevels():
            if self.showing(top):
                print("window=" + top.get_name())


def main():
    sim_path, prog, out_dir = sys.argv[1:4]
    rest = sys.argv[4:]
    split = rest.index("--") if "--" in rest else len(rest)
    sim_options, steps = rest[:split], rest[split + 1:]
    os.makedirs(out_dir, exist_ok=True)
    dump = os.path.join(out_dir, "bus.dump")
    # Nothing of an earlier run may pass for this one's.
    for name in os.listdir(out_dir):
        if name == "bus.dump" or name.endswith(".png"):
            os.unlink(os.path.join(out_dir, name))
    with open(os.path.join(out_dir, "vorlenz.log"), "w") as log:
        sim = subprocess.Popen([sim_path] + sim_options + ["--dump", dump, "--", prog],
                               stdout=log, stderr=subprocess.STDOUT)
    driver = Driver(sim, out_dir)
    status = 0
    try:
        for step in steps:
            try:
                driver.run(step)
            except Failed as why:
                print("failed=%s: %s" % (step, why))
                try:
                    driver.shot("failure")
                except (GLib.Error, subprocess.CalledProcessError):
                    pass
                status = 1
                break
        try:
            driver.report()
        except (GLib.Error, Failed) as why:
            print("report: %s" % why)
            status = 1
        if sim.poll() is None:
            print("program=running")
    finally:
        if sim.poll() is None:
            sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(timeout=60)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        print("sim=%d" % sim.returncode)
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
