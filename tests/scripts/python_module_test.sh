#!/usr/bin/env bash
# The Python module from the build tree: the example's NumPy array equals tessera-render's
# frames, the float stream gives the 16-bit one, and a bad song raises with the tools' line;
# position, seek, the end, unit floats and the output rate.
set -euo pipefail
source "$(dirname "$0")/script_setup.sh"

if sanitized_build; then
  echo "skipped: a sanitized library cannot be loaded into the Python interpreter"
  exit 77
fi

# The first interpreter with NumPy: the one on the path, else the system's (Debian's python3-numpy).
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import numpy' 2> /dev/null; then python=$candidate && break; fi
done
if [ -z "$python" ]; then
  [ -z "${CI:-}" ] || fail "no python3 with NumPy (scripts/install-deps.sh installs python3-numpy)"
  echo "skipped: no python3 with NumPy"
  exit 77
fi

export PYTHONPATH=$build/python
song=$source_dir/tests/data/song-a.img
"$build/tools/tessera-render" --image "$song" --raw -o "$work/expected.raw"
"$python" "$source_dir/examples/render_numpy.py" "$song" "$work/frames.npy" > "$work/out" || fail "the example"
grep -q "^[0-9]* frames" "$work/out" || fail "the example printed: $(cat "$work/out")"

"$python" - "$work" "$song" <<'PY' || fail "the module"
import sys
import numpy as np
import tessera

work, song = sys.argv[1], sys.argv[2]
expected = np.fromfile(f"{work}/expected.raw", dtype="<i2").reshape(-1, 2)
frames = np.load(f"{work}/frames.npy")
assert frames.dtype == np.int16 and frames.shape == expected.shape, (frames.dtype, frames.shape, expected.shape)
assert np.array_equal(frames, expected), "the array differs from tessera-render"

with tessera.Engine() as engine:
    engine.load(open(song, "rb").read())
    floats = engine.render_float(20000)
    engine.rewind()
    ints = engine.render(20000)
    scaled = np.trunc(floats.astype(np.float64) * tessera.OUTPUT_SCALE).astype(np.int64)
    assert np.array_equal(scaled.astype(np.uint16).view(np.int16), ints), "floats and 16-bit values disagree"
    assert np.array_equal(ints, expected[:20000])
    try:
        engine.load("tempo fast\n")
        raise AssertionError("a broken song text loaded")
    except tessera.Error as e:
        assert e.code == -3 and str(e).startswith("<memory>:1:"), (e.code, str(e))
    assert np.array_equal(engine.render(100), expected[20000:20100]), "a failed load moved the engine"

    # Position, seek, the end, unit floats, the output rate, the version.
    assert engine.position() == 20100
    engine.seek(5000)
    assert engine.position() == 5000 and np.array_equal(engine.render(300), expected[5000:5300])
    engine.seek(0)
    unit = engine.render_unit(20000)
    assert np.array_equal(unit, (floats.astype(np.float64) * (12000 / 32768)).astype(np.float32))
    engine.seek(0)
    assert np.array_equal(engine.render(), expected), "render() goes to the song's end"
    assert engine.at_end() and engine.length_frames() == len(expected) and engine.position() == len(expected)
    assert not engine.render(1000).any(), "past the end comes silence"
    engine.set_sample_rate(44100)
    assert engine.sample_rate() == 44100 and engine.position() == 0
    assert abs(engine.length_frames() - len(expected) * 44100 / 48000) < 1
    try:
        engine.set_sample_rate(7999)
        raise AssertionError("a rate below 8000 was taken")
    except tessera.Error as e:
        assert e.code == -1
    assert engine.warnings() == []
v = tessera.library_version_number()
assert v == sum(int(p) * f for p, f in zip(tessera.library_version().split("."), (10000, 100, 1))), v

# Integers that the C arguments cannot hold are refused, not cut to their low bits (a rate
# of 2**32 + 44100 would otherwise be taken as 44100); the engine is left as it was.
with tessera.Engine() as engine:
    engine.load(open(song, "rb").read())
    engine.render(100)
    for call, args in [
        (engine.set_sample_rate, (2**32 + 44100,)),
        (engine.set_threads, (2**32 + 1,)),
        (engine.seek, (2**64 + 5000,)),
        (engine.seek, (-(2**63) - 1,)),
        (engine.render, (2**64 + 10,)),
        (engine.note_on, (2**32 + 1, 45)),
        (engine.note_on, (1, 45, -(2**31) - 1)),
        (engine.note_off, (1, 2**32 + 45)),
        (engine.set_param, (1, 2**32 + 12, 0)),
        (engine.set_param, (1, 12, 2**40)),
    ]:
        try:
            call(*args)
            raise AssertionError(f"{call.__name__}{args} was taken")
        except ValueError as e:
            assert "out of range" in str(e), str(e)
    assert engine.sample_rate() == 48000 and engine.position() == 100
    assert np.array_equal(engine.render(100), expected[100:200]), "a refused call moved the engine"
PY

# One engine used from several threads at once: the calls are taken one at a time, so the
# blocks handed out, in the order they were taken, are the song's frames.
"$python" - "$work" "$song" <<'PY' || fail "one engine from several threads"
import sys
import threading
import numpy as np
import tessera

work, song = sys.argv[1], sys.argv[2]
expected = np.fromfile(f"{work}/expected.raw", dtype="<i2").reshape(-1, 2)
taken = []
with tessera.Engine() as engine:
    engine.load(open(song, "rb").read())
    engine.set_threads(1)

    def work_on():
        for _ in range(40):
            taken.append(engine.render(480).tobytes())
            engine.position(), engine.at_end(), engine.sample_rate()
            engine.note_off(1, 45)

    threads = [threading.Thread(target=work_on) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert engine.position() == 4 * 40 * 480, engine.position()
blocks = [expected[k * 480 : (k + 1) * 480].tobytes() for k in range(len(taken))]
assert sorted(taken) == sorted(blocks), "the blocks are not the song's, each once"
PY
echo ok
