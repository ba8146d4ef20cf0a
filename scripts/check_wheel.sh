#!/usr/bin/env bash
# Checks the repaired wheel in dist/ (scripts/build_wheel.sh) as a new user gets it: in
# a new venv (numpy and pyarrow from PyPI) tamsu imports and reads the bundled toy
# data, and every library the module loads resolves either to the wheel's own copy
# (tamsu.libs/) or to the runtime that the manylinux policy lets a wheel take from the
# system: the C runtime (libc, libm, libmvec, libpthread, libdl, librt, libresolv, the
# loader), the C++ runtime (libstdc++, libgcc_s) and zlib. htslib, zstd and libdeflate
# must come from the wheel.
#   scripts/check_wheel.sh
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON="${PYTHON:-python3}"
wheels=(dist/tamsu-*-manylinux_*.whl)
if [ "${#wheels[@]}" -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
  echo "check_wheel: expected one repaired wheel in dist/ (scripts/build_wheel.sh), found: ${wheels[*]}" >&2
  exit 1
fi

VENV="$(mktemp -d /tmp/tamsu-wheel-check.XXXXXX)"
trap 'rm -rf "$VENV"' EXIT
"$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install -q "${wheels[0]}"

# From the venv's folder, with no PYTHONPATH: the tamsu imported is the wheel's.
DATA="$(pwd)/examples/data"
cd "$VENV"
PYTHONPATH="" "$VENV/bin/python" - "$DATA" <<'PY'
import os
import re
import subprocess
import sys
import sysconfig

import numpy as np

import tamsu
import tamsu._kiln as kiln

site = os.path.realpath(sysconfig.get_paths()["platlib"])
module = os.path.realpath(kiln.__file__)
if not module.startswith(site + os.sep):
    sys.exit(f"check_wheel: tamsu._kiln comes from {module}, not the venv's {site}")
bundled = os.path.join(site, "tamsu.libs")

data = sys.argv[1]
for name in ("toy.bed", "toy.bgen"):
    values = np.asarray(tamsu.open(os.path.join(data, name)).read().values)
    if values.ndim != 2 or 0 in values.shape:
        sys.exit(f"check_wheel: {name} read as an empty or flat matrix {values.shape}")
    print(f"check_wheel: {name}: {values.shape[0]} samples x {values.shape[1]} variants")

# What the manylinux policy lets a wheel take from the system.
SYSTEM = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2",
    "libc.so.6", "libm.so.6", "libmvec.so.1", "libpthread.so.0", "libdl.so.2",
    "librt.so.1", "libresolv.so.2", "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1",
}
MUST_BUNDLE = ("libhts", "libzstd", "libdeflate")

ldd = subprocess.run(["ldd", module], check=True, capture_output=True, text=True).stdout
faults = []
seen = set()
for line in ldd.splitlines():
    # "name => path (address)", "name => not found" or "path (address)".
    match = re.match(r"\s*(\S+)(?: => (.*?))?(?: \(0x[0-9a-f]+\))?$", line)
    if not match:
        faults.append(f"unreadable ldd line: {line!r}")
        continue
    name, path = match.group(1), match.group(2) or match.group(1)
    name = os.path.basename(name)
    inside = os.path.realpath(path).startswith(bundled + os.sep)
    seen.add(name.split("-")[0].split(".")[0])
    if path == "not found":
        faults.append(f"{name} not found")
    elif name.startswith(MUST_BUNDLE) and not inside:
        faults.append(f"{name} resolves to {path}, not the wheel's copy")
    elif not inside and name not in SYSTEM:
        faults.append(f"{name} resolves to {path}, outside the wheel and the allowed runtime")
    print(f"check_wheel: {name} -> {'wheel' if inside else 'system'}: {path}")
missing = [lib for lib in MUST_BUNDLE if lib not in seen]
if missing:
    faults.append(f"the module loads none of {missing}")
if faults:
    sys.exit("check_wheel: " + "; ".join(faults))
print("check_wheel: ok")
PY
