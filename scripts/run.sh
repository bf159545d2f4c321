#!/usr/bin/env bash
# Builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Spendlark's desktop application is not built yet: this checkout holds the billing core library and its tests (scripts/test.sh)." >&2
exit 1
