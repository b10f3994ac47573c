#!/usr/bin/python3
# Saves the X screen named by $DISPLAY as a PNG and prints the colour at each given point:
#   xshot.py OUT.png [X,Y ...]   ->   one line "R G B" per point
#   xshot.py OUT.png R:G:B       ->   the number of pixels within 12 of that colour
import sys

import gi

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402

root = Gdk.get_default_root_window()
if root is None:
    sys.exit('xshot: no display')
shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
if shot is None:
    sys.exit('xshot: nothing captured')
shot.savev(sys.argv[1], 'png', [], [])
pixels = shot.get_pixels()
stride, channels = shot.get_rowstride(), shot.get_n_channels()
for point in sys.argv[2:]:
    if ':' in point:
        want = [int(v) for v in point.split(':')]
        n = 0
        for y in range(shot.get_height()):
            row = y * stride
            for x in range(0, shot.get_width() * channels, channels):
                if all(abs(pixels[row + x + k] - want[k]) <= 12 for k in range(3)):
                    n += 1
        print(n)
        continue
    x, y = (int(v) for v in point.split(','))
    at = y * stride + x * channels
    print(pixels[at], pixels[at + 1], pixels[at + 2])
