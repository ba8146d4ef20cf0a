#!/usr/bin/env bash
# Sets up what the main job needs (the build's packages, numpy and pyarrow; not the
# tests' tools), builds and installs tamsu, then runs the main job on the bundled data.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --main
"${PYTHON:-python3}" examples/main_job.py
