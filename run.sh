#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts Talvo with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
./scripts/build
exec ./build/src/talvo "$@"
