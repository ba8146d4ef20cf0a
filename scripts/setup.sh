#!/usr/bin/env bash
# Installs what the build and the tests need, then builds and installs tamsu.
# Idempotent: when every package is present it only runs the (incremental) build.
#   scripts/setup.sh [--main] [--wheel] [--no-install]
#   --main:       only the build's and the main job's packages (no test tools, no sgkit)
#   --wheel:      also the wheel repair's tools (patchelf; auditwheel in build/venv-wheel)
#   --no-install: the packages only, tamsu untouched
# TAMSU_APT_EXTRA: more system packages to install when missing (the clang build's).
set -euo pipefail
cd "$(dirname "$0")/.."

MAIN_ONLY=0
WHEEL=0
INSTALL=1
for arg in "$@"; do
  case "$arg" in
    --main) MAIN_ONLY=1 ;;
    --wheel) WHEEL=1 ;;
    --no-install) INSTALL=0 ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

# The build's libraries and compiler.
APT_PACKAGES=(
  build-essential pkg-config
  zlib1g-dev libzstd-dev libsqlite3-dev libhts-dev libdeflate-dev nlohmann-json3-dev
)
if [ "$MAIN_ONLY" = 0 ]; then
  APT_PACKAGES+=(libgtest-dev libbenchmark-dev plink1.9 plink2 bcftools tabix)
fi
if [ "$WHEEL" = 1 ]; then APT_PACKAGES+=(patchelf); fi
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

# Installs the requirements files into an interpreter unless every line is met already.
ensure_requirements() {
  local python="$1"
  shift
  if ! "$python" - "$@" <<'PY' 2>/dev/null; then
import importlib.metadata as md
import sys
from packaging.requirements import Requirement
for path in sys.argv[1:]:
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        req = Requirement(line)
        if md.version(req.name) not in req.specifier:
            raise SystemExit(1)
PY
    local args=()
    for path in "$@"; do args+=(-r "$path"); done
    echo "setup: installing Python packages (${*}) for $python"
    "$python" -m pip install -q "${args[@]}"
  fi
}

# An environment of its own under build/, made when missing.
ensure_venv() {
  if [ ! -x "$1/bin/python" ]; then "$PYTHON" -m venv "$1"; fi
  # packaging reads the requirements in ensure_requirements.
  "$1/bin/python" -c "import packaging" 2>/dev/null || "$1/bin/python" -m pip install -q packaging
}

PYTHON="${PYTHON:-python3}"
REQUIREMENTS=(requirements-main.txt)
if [ "$MAIN_ONLY" = 0 ]; then REQUIREMENTS+=(requirements-dev.txt); fi
ensure_requirements "$PYTHON" "${REQUIREMENTS[@]}"

if [ "$WHEEL" = 1 ]; then
  ensure_venv build/venv-wheel
  ensure_requirements build/venv-wheel/bin/python requirements-wheel.txt
fi

# sgkit's environment (requirements-sgkit.txt says why it is separate).
SGKIT_VENV=build/venv-sgkit
if [ "$MAIN_ONLY" = 0 ]; then
  ensure_venv "$SGKIT_VENV"
  ensure_requirements "$SGKIT_VENV/bin/python" requirements-sgkit.txt
fi

if [ "$INSTALL" = 0 ]; then exit 0; fi
# The build tree under build/py persists, so an unchanged tree rebuilds in seconds.
"$PYTHON" -m pip install -q --no-build-isolation --no-deps .
if [ "$MAIN_ONLY" = 1 ]; then exit 0; fi
# sgkit's environment imports the tamsu just installed, through links in a folder of
# its own (the rest of this interpreter's packages stay out of it).
LINKS="$SGKIT_VENV/tamsu-links"
mkdir -p "$LINKS"
for package in tamsu tamsu_py; do
  ln -sfn "$(cd / && "$PYTHON" -c "import $package, os; print(os.path.dirname($package.__file__))")" "$LINKS/$package"
done
SITE_PACKAGES="$("$SGKIT_VENV/bin/python" -c "import site; print(site.getsitepackages()[0])")"
echo "$(pwd)/$LINKS" > "$SITE_PACKAGES/tamsu-links.pth"
