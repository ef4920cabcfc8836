#!/usr/bin/env python3
"""Types keys into the X display of $DISPLAY through the XTEST extension.

Usage: xkeys.py TOKEN...  where a token is literal text, or one of
<Tab> <Return> <Escape> <Space> <Down> <Up> <Shift-Tab>, <sleep:MS>, or
<click:X,Y> (a left click at that screen point).
Used by measure-startup.sh to sign in; a tool, not part of the program.
"""
import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XStringToKeysym.restype = ctypes.c_ulong
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no X display")

NAMED = {"Tab": "Tab", "Return": "Return", "Escape": "Escape", "Space": "space", "Down": "Down", "Up": "Up"}


def press(keysym_name, shift=False):
    code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(keysym_name.encode()))
    shift_code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"Shift_L"))
    if shift:
        xtst.XTestFakeKeyEvent(display, shift_code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    if shift:
        xtst.XTestFakeKeyEvent(display, shift_code, 0, 0)
    x11.XFlush(display)
    time.sleep(0.03)


def type_char(ch):
    names = {" ": "space", "-": "minus", "_": "underscore", ".": "period", "@": "at", "/": "slash"}
    name = names.get(ch, ch)
    shifted = ch.isupper() or ch in "_@"
    press(name if not ch.isupper() else ch.lower(), shift=shifted)


for token in sys.argv[1:]:
    if token.startswith("<sleep:"):
        time.sleep(int(token[7:-1]) / 1000)
    elif token.startswith("<click:"):
        x, y = (int(v) for v in token[7:-1].split(","))
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        x11.XFlush(display)
        time.sleep(0.1)
    elif token == "<Shift-Tab>":
        press("Tab", shift=True)
    elif token.startswith("<") and token.endswith(">") and token[1:-1] in NAMED:
        press(NAMED[token[1:-1]])
    else:
        for ch in token:
            type_char(ch)
