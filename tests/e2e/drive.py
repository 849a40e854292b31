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
                   in the window's order), once it shows and is sensitive,
                   clicked with the pointer
  act=NAME[#N]     the same button pressed by its accessible's "click"
                   action, as a screen reader or an automation tool does
  address=N        the address spin button set to N
  new-address=N    the spin button of the address edit row set to N
  address-is=N     the address spin button reads N
  choose=PATH      the open file chooser: "File System" in Places, Ctrl+L on
                   the file list, PATH in the location entry, Open by its
                   "click" action, and the chooser gone
  choose-click=PATH
                   the same with Open clicked with the pointer
  pick=PATH        the same, but the folder of PATH in the location entry
                   (Return) and the file selected in the file list, which
                   keeps the focus: the chooser answers Open at once, inside
                   the button's click, where it first looks at a typed name
                   in the background
  cancel           the open file chooser's Cancel by its "click" action, and
                   the chooser gone
  dialog=TEXT      an error dialog that shows TEXT is up
  answer           its OK by its "click" action, and the dialog gone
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

Every wait looks again, until its hang guard, at whatever is not there yet:
the tree changes while it is read, and a node read a moment ago may have
gone.  Only the guard's expiry or the program's end fails a step, or a step
that waiting cannot put right (an unknown step, two buttons of a name where
it needs one).
"""
import os
import signal
import subprocess
import sys
import time

TITLE = "Vorlenz Utility Program"
CHOOSER = "Select Firmware"
# Hang guards, never timing assertions: a step normally ends within seconds
# (an Upgrade All over the whole bus within some 15 s, slower under the
# sanitizers).
GUARD_S = float(os.environ.get("VORLENZ_E2E_GUARD", "240"))
POLL_S = 0.05
# A call into the program that takes longer fails (libatspi's own default is
# 0.8 s, which a loaded machine exceeds); the waits look again after one.
CALL_TIMEOUT_MS = 30000
# A Ctrl+L that brought no location entry is sent again after this long.
KEY_AGAIN_S = 2.0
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


class NotYet(Exception):
    """The tree read in the middle of a change: look again."""


class Driver:
    def __init__(self, sim, out_dir):
        self.sim = sim
        self.out_dir = out_dir

    # --- the tree -----------------------------------------------------------
    # Readers raise NotYet (or GLib.Error) where the tree is caught changing;
    # until() looks again.

    @staticmethod
    def children(node):
        out = []
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                raise NotYet()
            out.append(child)
        return out

    @staticmethod
    def parent(node):
        up = node.get_parent()
        if up is None:
            raise NotYet()
        return up

    def toplevels(self):
        out = []
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            # Another program that has just ended.
            if app is None:
                continue
            out.extend(self.children(app))
        return out

    @staticmethod
    def walk(node):
        yield node
        for child in Driver.children(node):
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

    @staticmethod
    def first(nodes):
        return nodes[0] if nodes else None

    def window(self):
        for win in self.toplevels():
            if win.get_name() == TITLE:
                return win
        return None

    def main_window(self):
        """The main window, for a reader that needs it: not there yet is a
        tree caught changing."""
        win = self.window()
        if win is None:
            raise NotYet()
        return win

    def showing_labels(self, node):
        return [n.get_name() for n in self.of_role(node, Atspi.Role.LABEL) if self.showing(n)]

    def alerts(self):
        return [w for w in self.toplevels() if w.get_role() == Atspi.Role.ALERT and self.showing(w)]

    def spin(self, which):
        """The address spin button sits between the two arrow buttons; the
        edit row's between nothing and OK.  None where there is none."""
        for node in self.of_role(self.main_window(), Atspi.Role.SPIN_BUTTON):
            names = [s.get_name() for s in self.children(self.parent(node)) if s.get_role() == Atspi.Role.PUSH_BUTTON]
            if (which == "address") == (names == ["", ""]):
                return node
        return None

    def address(self):
        spin = self.spin("address")
        if spin is None:
            raise NotYet()
        return int(round(spin.get_current_value()))

    def bars(self):
        found = self.of_role(self.main_window(), Atspi.Role.PROGRESS_BAR)
        if len(found) != len(BARS):
            raise NotYet()
        return dict(zip(BARS, found))

    def chooser(self):
        for win in self.toplevels():
            if win.get_name() == CHOOSER and self.showing(win):
                return win
        return None

    def chooser_button(self, name):
        chooser = self.chooser()
        if chooser is None:
            return None
        return self.first([b for b in self.of_role(chooser, Atspi.Role.PUSH_BUTTON, name) if self.showing(b)])

    # --- waiting --------------------------------------------------------------

    def until(self, what, probe):
        deadline = time.monotonic() + GUARD_S
        while True:
            try:
                result = probe()
            except (GLib.Error, NotYet):
                result = None  # the tree changed while we read it
            if result:
                return result
            if self.sim.poll() is not None:
                raise Failed("waiting for %s: the simulator ended (%s)" % (what, self.sim.returncode))
            if time.monotonic() > deadline:
                raise Failed("%s never came" % what)
            time.sleep(POLL_S)

    def press(self, button, pointer):
        """A real click of the pointer, as a user gives it, or the button's
        "click" action, as a screen reader gives it (the toolkit presses and
        releases the button from an idle and goes on using it after its
        handler ran).  Either is dropped without a word by an insensitive
        button: wait until it takes one."""
        name = button.get_name() or "a button"
        self.until("%s to show and be sensitive" % name, lambda: self.showing(button) and self.sensitive(button))
        if pointer:
            r = self.until("where %s is" % name, lambda: button.get_extents(Atspi.CoordType.SCREEN))
            subprocess.run(["xdotool", "mousemove", str(r.x + r.width // 2), str(r.y + r.height // 2), "click", "1",
                            # Off every window again: no button stays lit.
                            "mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1)], check=True)
            return

        def act():
            names = [button.get_action_name(i) for i in range(button.get_n_actions())]
            if "click" not in names:
                raise Failed("%s has no click action (actions: %s)" % (name, ", ".join(names) or "none"))
            return button.do_action(names.index("click"))

        self.until("%s to take its click action" % name, act)

    # --- the steps -------------------------------------------------------------

    def step_wait(self, text):
        self.until("a label %r" % text, lambda: text in self.showing_labels(self.main_window()))

    def step_gone(self, text):
        self.until("no label %r" % text, lambda: text not in self.showing_labels(self.main_window()))

    def window_button(self, arg):
        name, _, nth = arg.partition("#")
        index = int(nth) - 1 if nth else 0
        if index < 0:
            raise Failed("no button %s" % arg)

        def find():
            buttons = self.of_role(self.main_window(), Atspi.Role.PUSH_BUTTON, name)
            if not nth and len(buttons) > 1:
                raise Failed("%d buttons %r" % (len(buttons), name))
            return buttons[index] if index < len(buttons) else None

        return self.until("a button %s" % arg, find)

    def step_click(self, arg):
        self.press(self.window_button(arg), pointer=True)

    def step_act(self, arg):
        self.press(self.window_button(arg), pointer=False)

    def set_spin(self, which, value):
        value = int(value)

        def usable():
            spin = self.spin(which)
            return spin if spin is not None and self.showing(spin) and self.sensitive(spin) else None

        spin = self.until("the %s spin button to show and be sensitive" % which, usable)
        self.until("the %s spin button to take %d" % (which, value), lambda: spin.set_current_value(float(value)))
        self.until("the %s spin button at %d" % (which, value),
                   lambda: int(round(spin.get_current_value())) == value)

    def step_address(self, value):
        self.set_spin("address", value)

    def step_new_address(self, value):
        self.set_spin("new-address", value)

    def step_address_is(self, value):
        value = int(value)
        self.until("the address at %d" % value, lambda: self.address() == value)

    def choose(self, path, pointer, from_list=False):
        self.until("the file chooser", self.chooser)

        # It opens on "Recently Used", where Ctrl+L does nothing: a folder first.
        def file_system():
            chooser = self.chooser()
            places = self.first(self.of_role(chooser, Atspi.Role.TABLE, "Places")) if chooser else None
            cell = self.first(self.of_role(places, Atspi.Role.TABLE_CELL, "File System")) if places else None
            return cell is not None and places.select_child(self.parent(cell).get_index_in_parent())

        self.until("File System in Places", file_system)

        def entry():
            chooser = self.chooser()
            return self.first([n for n in self.of_role(chooser, Atspi.Role.TEXT) if self.showing(n)]) if chooser else None

        # The location entry comes only with a real Ctrl+L to the focused
        # file list; a key sent before the focus has moved is lost, and the
        # list can read focused while the keys go elsewhere: the focus is
        # given before every key, and both again while the entry has not
        # come.
        key = {"sent": None, "focus_given": False}

        def location():
            found = entry()
            if found is not None:
                return found
            if key["sent"] is not None and time.monotonic() < key["sent"] + KEY_AGAIN_S:
                return None
            chooser = self.chooser()
            files = self.first(self.of_role(chooser, Atspi.Role.TABLE, "Files")) if chooser else None
            if files is None:
                return None
            if not key["focus_given"]:
                key["focus_given"] = files.grab_focus()
            elif self.has(files, Atspi.StateType.FOCUSED):
                subprocess.run(["xdotool", "key", "ctrl+l"], check=True)
                key.update(sent=time.monotonic(), focus_given=False)
            return None

        self.until("the location entry", location)
        folder, name = os.path.split(path)
        typing = folder + "/" if from_list else path

        def typed():
            found = entry()
            if found is None:
                return None
            if found.get_text(0, -1) == typing:
                return True
            found.set_text_contents(typing)
            return None

        self.until("the location entry to read %s" % typing, typed)
        if from_list:
            self.pick(folder, name)
        self.press(self.until("Open", lambda: self.chooser_button("Open")), pointer)
        self.until("the chooser to go", lambda: self.chooser() is None)

    def pick(self, folder, name):
        """The chooser goes to `folder` (Return in the location entry that
        names it) and `name` is selected in its file list, which then has
        the focus: Open takes the file from the list, at once, where a name
        in the location entry is first looked at in the background."""
        subprocess.run(["xdotool", "key", "Return"], check=True)

        def row():
            chooser = self.chooser()
            files = self.first(self.of_role(chooser, Atspi.Role.TABLE, "Files")) if chooser else None
            if files is None:
                return None
            for i, cell in enumerate(self.children(files)):
                if any(n.get_name() == name for n in self.walk(cell)):
                    return files, files.get_row_at_index(i)
            return None

        def selected():
            files, index = self.until("%s in the file list" % name, row)
            if not files.is_row_selected(index):
                files.add_row_selection(index)
                return None
            if not self.has(files, Atspi.StateType.FOCUSED):
                files.grab_focus()
                return None
            return True

        self.until("%s selected in the focused file list" % name, selected)

    def step_choose(self, path):
        self.choose(path, pointer=False)

    def step_choose_click(self, path):
        self.choose(path, pointer=True)

    def step_pick(self, path):
        self.choose(path, pointer=False, from_list=True)

    def step_cancel(self, _):
        self.press(self.until("the chooser's Cancel", lambda: self.chooser_button("Cancel")), pointer=False)
        self.until("the chooser to go", lambda: self.chooser() is None)

    def step_dialog(self, text):
        self.until("a dialog %r" % text,
                   lambda: any(text in self.showing_labels(a) for a in self.alerts()))
        print("dialog=" + text)

    def step_answer(self, _):
        def ok():
            for alert in self.alerts():
                found = [b for b in self.of_role(alert, Atspi.Role.PUSH_BUTTON, "OK") if self.showing(b)]
                if found:
                    return found[0]
            return None

        self.press(self.until("a dialog's OK", ok), pointer=False)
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

        def extents():
            # In a list of its own: no window showing is an answer too.
            return [[w.get_extents(Atspi.CoordType.SCREEN) for w in self.toplevels() if self.showing(w)]]

        shown = self.until("the windows' extents", extents)[0]
        path = os.path.join(self.out_dir, name + ".png")
        crop = []
        if shown:
            left, top = min(r.x for r in shown), min(r.y for r in shown)
            right, bottom = max(r.x + r.width for r in shown), max(r.y + r.height for r in shown)
            crop = ["-crop", "%dx%d+%d+%d" % (right - left, bottom - top, left, top), "+repage"]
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
            try:
                handler(arg)
            except ValueError as why:
                raise Failed("not a step's argument: %s" % why)
        print("step=" + step)
        sys.stdout.flush()

    # --- the report ---------------------------------------------------------------

    def report(self):
        def lines():
            win = self.window()
            if win is None:
                return ["window=none"]
            out = ["label=" + text for text in self.showing_labels(win)]
            count = {}
            for button in self.of_role(win, Atspi.Role.PUSH_BUTTON):
                name = button.get_name()
                if not name:
                    continue
                count[name] = count.get(name, 0) + 1
                out.append("button=%s#%d showing=%d sensitive=%d"
                           % (name, count[name], self.showing(button), self.sensitive(button)))
            out.append("address=%d" % self.address())
            for name, bar in self.bars().items():
                out.append("bar=%s showing=%d" % (name, self.showing(bar)))
            for top in self.toplevels():
                if self.showing(top):
                    out.append("window=" + top.get_name())
            return out

        for line in self.until("the window's state", lines):
            print(line)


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
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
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
                except (Failed, subprocess.CalledProcessError):
                    pass
                status = 1
                break
        try:
            driver.report()
        except Failed as why:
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
