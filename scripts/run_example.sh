#!/usr/bin/env bash
# Sets everything up, then runs the main job on the bundled data.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
"${PYTHON:-python3}" examples/main_job.py
