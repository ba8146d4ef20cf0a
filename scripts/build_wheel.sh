#!/usr/bin/env bash
# Builds a wheel of tamsu and repairs it with auditwheel, into dist/: the shared
# libraries the module links (htslib and what it links, zstd, libdeflate, SQLite) are
# copied into the wheel (tamsu.libs/) and the wheel takes the most portable manylinux
# tag this machine's build allows. What the manylinux policy lets a wheel take from the
# system (the C and C++ runtimes, zlib) stays outside; scripts/check_wheel.sh checks it.
#   scripts/build_wheel.sh
# The build reuses the persistent build tree (build/py), so after scripts/setup.sh an
# unchanged tree only packs and repairs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --main --wheel --no-install
PYTHON="${PYTHON:-python3}"
AUDITWHEEL=build/venv-wheel/bin/auditwheel

RAW=build/wheel-raw
rm -rf "$RAW"
"$PYTHON" -m pip wheel -q --no-build-isolation --no-deps -w "$RAW" .
raw_wheels=("$RAW"/tamsu-*.whl)

# Repaired into a temporary folder; dist/ gets it once whole.
REPAIRED="$(mktemp -d build/wheel-repaired.XXXXXX)"
trap 'rm -rf "$REPAIRED"' EXIT
"$AUDITWHEEL" repair --plat auto -w "$REPAIRED" "${raw_wheels[0]}"
repaired=("$REPAIRED"/tamsu-*.whl)
mkdir -p dist
rm -f dist/tamsu-*.whl
mv "${repaired[0]}" dist/
wheel="dist/$(basename "${repaired[0]}")"
"$AUDITWHEEL" show "$wheel"
echo "build_wheel: $wheel"
