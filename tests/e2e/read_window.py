#!/usr/bin/python3
"""Waits for the utility's window on the accessibility bus until it shows
every expected text, prints what it shows and saves a screenshot.

usage: read_window.py OUT_DIR EXPECTED_TEXT...
Prints "title=...", one "label=..." per showing label and "screenshot=PATH".
"""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

TITLE = "Vorlenz Utility Program"
GUARD_S = 60.0  # a hang guard: the window normally shows within a second


def window():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            win = app.get_child_at_index(j)
            if win is not None and win.get_name() == TITLE:
                return win
    return None


def showing_labels(node, out):
    try:
        states = node.get_state_set()
        if node.get_role() == Atspi.Role.LABEL and states.contains(Atspi.StateType.SHOWING):
            out.append(node.get_name())
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                showing_labels(child, out)
    except GLib.Error:
        pass  # the tree changed under us: read it again
    return out


def main():
    out_dir, expected = sys.argv[1], sys.argv[2:]
    deadline = time.monotonic() + GUARD_S
    win, labels = None, []
    while time.monotonic() < deadline:
        win = window()
        if win is not None:
            labels = showing_labels(win, [])
            if all(text in labels for text in expected):
                break
        time.sleep(0.05)
    else:
        print("missing=" + ",".join(t for t in expected if t not in labels))
    if win is not None:
        print("title=" + win.get_name())
    for text in labels:
        print("label=" + text)
    shot = out_dir + "/vorlenz-window.png"
    ids = subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"], capture_output=True, text=True)
    target = ids.stdout.split()[0] if ids.stdout.split() else "root"
    subprocess.run(["import", "-window", target, shot], check=True)
    print("screenshot=" + shot)
    sys.stdout.flush()
    return 0 if win is not None and all(text in labels for text in expected) else 1


if __name__ == "__main__":
    sys.exit(main())
