#!/usr/bin/python3
# Puts the X pointer at a point of the screen, once the server has it there
# prints where it was before ("x y"), and ends.
#   pointer_to.py <x> <y>
import sys

import gi

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402

display = Gdk.Display.get_default()
if display is None:
    sys.exit('no display')
pointer = display.get_default_seat().get_pointer()
_, x, y = pointer.get_position()
pointer.warp(display.get_default_screen(), int(sys.argv[1]), int(sys.argv[2]))
display.sync()
print(x, y, flush=True)
