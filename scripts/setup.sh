#!/usr/bin/env bash
# Installs everything the build and the tests need, then builds and installs tamsu.
# Idempotent: when every package is present it only runs the (incremental) build.
#   scripts/setup.sh [--no-install]   --no-install: the packages only, tamsu untouched
# TAMSU_APT_EXTRA: more system packages to install when missing (the clang build's).
set -euo pipefail
cd "$(dirname "$0")/.."

INSTALL=1
if [ "${1:-}" = "--no-install" ]; then INSTALL=0; fi

APT_PACKAGES=(
  build-essential pkg-config
  zlib1g-dev libzstd-dev libsqlite3-dev libhts-dev libdeflate-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  plink1.9 plink2 bcftools tabix
)
# shellcheck disable=SC2206  # a space-separated list of package names
APT_PACKAGES+=(${TAMSU_APT_EXTRA:-})

missing_apt=()
for package in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing_apt+=("$package")
  fi
done
if ((${#missing_apt[@]})); then
  echo "setup: installing system packages: ${missing_apt[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing_apt[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
if ! "$PYTHON" - <<'PY' 2>/dev/null
import importlib.metadata as md
from packaging.requirements import Requirement
for line in open("requirements-dev.txt"):
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    req = Requirement(line)
    if md.version(req.name) not in req.specifier:
        raise SystemExit(1)
for tool in ("cmake", "ninja"):
    md.version(tool)
PY
then
  echo "setup: installing Python packages"
  "$PYTHON" -m pip install -q -r requirements-dev.txt cmake ninja packaging
fi

# sgkit's environment (requirements-sgkit.txt says why it is separate).
SGKIT_VENV=build/venv-sgkit
if [ ! -x "$SGKIT_VENV/bin/python" ]; then "$PYTHON" -m venv "$SGKIT_VENV"; fi
if ! "$SGKIT_VENV/bin/python" - <<'PY' 2>/dev/null
import importlib.metadata as md
for line in open("requirements-sgkit.txt"):
    line = line.strip()
    if line and not line.startswith("#"):
        name, version = line.split("==")
        if md.version(name) != version:
            raise SystemExit(1)
PY
then
  echo "setup: installing sgkit's environment in $SGKIT_VENV"
  "$SGKIT_VENV/bin/python" -m pip install -q -r requirements-sgkit.txt
fi

if [ "$INSTALL" = 0 ]; then exit 0; fi
# The build tree under build/py persists, so an unchanged tree rebuilds in seconds.
"$PYTHON" -m pip install -q --no-build-isolation --no-deps .
# sgkit's environment imports the tamsu just installed, through links in a folder of
# its own (the rest of this interpreter's packages stay out of it).
LINKS="$SGKIT_VENV/tamsu-links"
mkdir -p "$LINKS"
for package in tamsu tamsu_py; do
  ln -sfn "$(cd / && "$PYTHON" -c "import $package, os; print(os.path.dirname($package.__file__))")" "$LINKS/$package"
done
SITE_PACKAGES="$("$SGKIT_VENV/bin/python" -c "import site; print(site.getsitepackages()[0])")"
echo "$(pwd)/$LINKS" > "$SITE_PACKAGES/tamsu-links.pth"
