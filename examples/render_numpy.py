#!/usr/bin/env python3
"""Renders a song into a NumPy array through the tessera module and prints its length and
peak level per side; with a second argument, saves the array (.npy).

    render_numpy.py SONG [OUT.npy]      SONG: a song text or image file; '-' for the built-in song
"""
import sys

import numpy as np

import tessera


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    with tessera.Engine() as engine:
        try:
            if sys.argv[1] == "-":
                engine.load_builtin()
            else:
                engine.load_file(sys.argv[1])
        except tessera.Error as e:
            sys.exit(f"render_numpy: {e}")
        frames = engine.render()
    peak = np.abs(frames.astype(np.int32)).max(axis=0) if len(frames) else (0, 0)
    print(f"{len(frames)} frames ({len(frames) / tessera.SAMPLE_RATE:.2f} s), peak left {peak[0]}, right {peak[1]}")
    if len(sys.argv) == 3:
        np.save(sys.argv[2], frames)


if __name__ == "__main__":
    main()
