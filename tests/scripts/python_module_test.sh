#!/usr/bin/env bash
# The Python module from the build tree: the example's NumPy array equals tessera-render's
# frames, the float stream gives the 16-bit one, and a bad song raises with the tools' line.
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
PY
echo ok
