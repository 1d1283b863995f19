#!/usr/bin/env python3
"""Compares a recording of the player's stream with offline renders (16-bit stereo raw files).

  stream_compare.py whole RECORD REFERENCE
      After silence, the recording holds the whole reference, frame by frame, then silence.
  stream_compare.py switch RECORD OLD NEW
      After silence, the recording holds OLD up to a block boundary S and NEW from S on (the
      same song frames of both renders), to the end of NEW, then silence; OLD and NEW differ
      after S. Prints S.

The sound server mixes in float, so values may differ by up to 2.
"""
import array
import sys

TOLERANCE = 2
BLOCK = 64


def load(path):
    a = array.array('h')
    with open(path, 'rb') as f:
        a.frombytes(f.read())
    return a


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


def first_loud(a, level, start=0):
    return next((i // 2 for i in range(2 * start, len(a)) if abs(a[i]) > level), None)


def align(rec, ref):
    """Frame of the recording where frame 0 of the reference lies."""
    r0 = first_loud(ref, TOLERANCE)
    if r0 is None:
        fail("the reference is silent")
    level = max(8, max(abs(v) for v in ref[2 * r0:2 * r0 + 9600]) // 4)
    rough = first_loud(rec, level)
    if rough is None:
        fail("the recording is silent")
    rough -= first_loud(ref, level)
    best = None
    for off in range(max(0, rough - 256), rough + 257):
        window = range(2 * r0, min(2 * r0 + 9600, len(ref), len(rec) - 2 * off))
        if not window:
            continue
        err = max(abs(rec[2 * off + i] - ref[i]) for i in window)
        if best is None or err < best[0]:
            best = (err, off)
    if best is None or best[0] > TOLERANCE:
        fail(f"no alignment of recording and reference within +-{TOLERANCE} (best {best})")
    off = best[1]
    if any(abs(v) > TOLERANCE for v in rec[:2 * off]):
        fail("sound in the recording before the song starts")
    return off


def matching_frames(rec, off, ref, start):
    """Frames from start on where the recording (from off + start) equals the reference."""
    i, end = 2 * start, min(len(ref), len(rec) - 2 * off)
    while i < end and abs(rec[2 * off + i] - ref[i]) <= TOLERANCE:
        i += 1
    return i // 2 - start


def check_tail(rec, off, frames):
    rest = rec[2 * (off + frames):]
    if any(abs(v) > TOLERANCE for v in rest):
        fail(f"sound in the recording after the song's {frames} frames")


def main():
    mode = sys.argv[1]
    rec = load(sys.argv[2])
    if mode == "whole":
        ref = load(sys.argv[3])
        off = align(rec, ref)
        n = matching_frames(rec, off, ref, 0)
        if n < len(ref) // 2:
            fail(f"recording and reference part at frame {n} of {len(ref) // 2} ({n / 48000:.3f} s)")
        check_tail(rec, off, n)
        print(f"the recording holds all {n} frames of the reference, then silence")
    elif mode == "switch":
        old, new = load(sys.argv[3]), load(sys.argv[4])
        off = align(rec, old)
        d = matching_frames(rec, off, old, 0)
        if d >= len(new) // 2:
            fail("the recording never leaves the old version")
        s = d // BLOCK * BLOCK
        if s == 0:
            fail("the recording differs from the old version from its start")
        n = matching_frames(rec, off, new, s)
        if s + n < len(new) // 2:
            fail(f"from frame {s} the recording follows neither version (new version up to frame {s + n}"
                 f" of {len(new) // 2})")
        if matching_frames(old, 0, new, s) >= len(new) // 2 - s:
            fail("the old and new versions do not differ after the switch")
        check_tail(rec, off, s + n)
        print(s)
    else:
        fail("unknown mode " + mode)


main()
