#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts Talvo with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps
./scripts/build
# The plugins built with the program go into the plugin folder (beside the default database).
plugin_dir="${APPDATA:-$HOME}/Talvo/plugins"
mkdir -p "$plugin_dir"
cp build/plugins/*.talvoplugin "$plugin_dir"/ 2>/dev/null || true
exec ./build/src/talvo "$@"
