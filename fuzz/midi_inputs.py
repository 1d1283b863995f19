#!/usr/bin/env python3
"""Writes the MIDI importer's fuzzing inputs, which are generated here rather than kept as files.

    midi_inputs.py OUT_DIR

OUT_DIR/corpus: small synthetic seeds, written event by event: running status, a format 1 file
with a conductor track, SysEx, a held note and overlapping notes.
OUT_DIR/regressions: inputs the fuzzer once made fail, byte for byte as it found them (their
chunks are damaged on purpose), each named after what it exercised.
"""
import os
import sys


def varlen(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def chunk(kind, body):
    return kind + len(body).to_bytes(4, "big") + body


def header(fmt, tracks, division):
    return chunk(b"MThd", fmt.to_bytes(2, "big") + tracks.to_bytes(2, "big") + division.to_bytes(2, "big"))


def track(*events, end=0):
    """A track from (delta, event bytes) pairs; the end-of-track meta event follows `end` ticks
    after the last."""
    return chunk(b"MTrk", b"".join(varlen(delta) + bytes(event) for delta, event in events)
                 + varlen(end) + b"\xff\x2f\x00")


def meta(kind, data):
    return [0xFF, kind, len(data)] + list(data)


def tempo(microseconds_per_quarter):
    return meta(0x51, microseconds_per_quarter.to_bytes(3, "big"))


def meter(beats, unit_power):
    return meta(0x58, [beats, unit_power, 24, 8])


SEEDS = {
    # Format 0 at 96 ticks per quarter: a program, then notes in running status, a velocity-0
    # note-on as the note-off, and an off without an on.
    "format0-running-status.mid": header(0, 1, 96) + track(
        (0, [0xC0, 0x00]), (0, [0x90, 0x3C, 0x64]), (0, [0x40, 0x5A]), (96, [0x3C, 0x00]),
        (0, [0x40, 0x00]), (0, [0x80, 0x43, 0x40])),
    # Format 1: a conductor track (3/4, two tempos, then 6/8), a named lead with volume and pan,
    # and drums on channel 10.
    "format1-conductor.mid": header(1, 3, 96) + track(
        (0, meter(3, 2)), (0, tempo(600000)), (192, tempo(500000)), (96, meter(6, 3))) + track(
        (0, meta(0x03, b"Lead")), (0, [0xC1, 0x21]), (0, [0xB1, 0x07, 0x5A]), (0, [0xB1, 0x0A, 0x14]),
        (0, [0x91, 0x24, 0x5A]), (96, [0x81, 0x24, 0x00]), (0, [0xE1, 0x00, 0x46]), (0, [0xD1, 0x1E])) + track(
        (0, [0x99, 0x24, 0x78]), (0, [0x2A, 0x50]), (48, [0x89, 0x24, 0x00]), (0, [0x2A, 0x00]),
        (0, [0x99, 0x26, 0x64]), (48, [0x26, 0x00])),
    # SysEx and its continuation, a pitch struck again while sounding, a note held to the end.
    "sysex-held-overlap.mid": header(0, 1, 960) + track(
        (0, [0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7]), (0, [0x90, 0x3C, 0x64]), (480, [0x90, 0x3C, 0x46]),
        (0, [0xF7, 0x02, 0x01, 0x02]), (480, [0x80, 0x3C, 0x00]), (0, [0x90, 0x48, 0x32]), end=960),
}

REGRESSIONS = {
    # A file that names more bars than a song can hold.
    "longer-than-a-million-bars.mid":
        "4d546864000000060000000100024d54726b0000006400d6ff0109fffff700903c64543d7200ff5804006f247e"
        "e009f0010000063c0000905832ff2f2c2c2c2cfa2c2c2c4d54686400000040ff51060000000103c02d4d54726b"
        "000000e100466400d6ff013109ff737061726531543d2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c003a0000"
        "00000000",
    # A meter of 247 beats, beyond what a song's meter can hold.
    "meter-of-247-beats.mid":
        "4d546864000000060001000300604d54726b0000002300ff5804f70090ff00ff51030027c08140ff510307b00a"
        "60ff58040603180800ff2f004d54726b0000002600ff03049965616400c10000e1004600d11e00ff2f005a6081"
        "240000e1004600d11e00ff2f004d54726b0000001900992478002a500030240089002a0099266430260000ff2f"
        "00",
    # Tempos whose tick fractions take denominators close to 2^64 in the song's time table.
    "tempo-denominators-near-the-limit.mid":
        "4d546864000000060001000300604d54726b0000002300ff580403ff180800ff51030d27c08140ff510307a1f7"
        "60ff58040603180800ff2f004d54726b0000002600ff03044c65612100c12100e0075a00b10a1400912d5a6081"
        "240000e1004600d11e00ff2f004d54726b0000001900992c78002a5030882400002a000099266430260600ff2f"
        "00",
    # Two tempos at one tick.
    "tempo-twice-at-one-tick.mid":
        "4d546864000000060001000300604d54726b0000002300ff58040302180800ff51030927c08140ff510307a120"
        "60ff58040603180800ff2f004d54726b0000002600ff03044c65616400ff51030927c08140ff510307a12060ff"
        "58040603180800ff2f004d2f004d54726b0000001900992478002a5030892400002e000099266430260000ff2f"
        "00",
    # Two tempos within one step of the grid at 16480 ticks per quarter: both written at the start.
    "tempos-within-a-step.mid":
        "4d546864000000060000000140604d54726b0000002300ff58040302180801ff51030927c08140ff510307a120"
        "60ff58040603180800ff2f004d54726b0000002600ff03044c65616400c1210000002600ff03044c65616400c1"
        "240000e1004600d11e00ff2f004d54726b0000001900992478002a726b0000001800c0" + "f1" * 88 +
        "3100903c640044955a603c7e000040c0000a0080434000ff2f00",
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: midi_inputs.py OUT_DIR")
    for folder, files in (("corpus", SEEDS), ("regressions", REGRESSIONS)):
        path = os.path.join(sys.argv[1], folder)
        os.makedirs(path, exist_ok=True)
        for name, content in files.items():
            data = bytes.fromhex(content) if isinstance(content, str) else content
            with open(os.path.join(path, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
