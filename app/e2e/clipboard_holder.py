#!/usr/bin/python3
# Owns the X clipboard with a file list (text/uri-list) until killed, the way
# a file manager does after "Copy", so that the application can be started
# with --paste-destination on files of a test. Prints "ready" once it owns it.
#   clipboard_holder.py <path>...
#   clipboard_holder.py --text <text>    plain text only, as an editor leaves it
import sys
from urllib.parse import quote

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gtk  # noqa: E402

holder = Gtk.Invisible()
if sys.argv[1:2] == ['--text']:
    text = sys.argv[2]
    for target in ('UTF8_STRING', 'text/plain;charset=utf-8', 'text/plain'):
        Gtk.selection_add_target(holder, Gdk.SELECTION_CLIPBOARD, Gdk.Atom.intern(target, False), 0)
    holder.connect('selection-get', lambda _w, data, _info, _time: data.set_text(text, -1))
else:
    uris = ['file://' + quote(p) for p in sys.argv[1:]]
    uri_list = Gdk.Atom.intern('text/uri-list', False)
    Gtk.selection_add_target(holder, Gdk.SELECTION_CLIPBOARD, uri_list, 0)
    holder.connect('selection-get', lambda _w, data, _info, _time: data.set_uris(uris))
holder.connect('selection-clear-event', lambda *_: Gtk.main_quit())
if not Gtk.selection_owner_set(holder, Gdk.SELECTION_CLIPBOARD, Gdk.CURRENT_TIME):
    sys.exit('could not own the clipboard')
print('ready', flush=True)
Gtk.main()
