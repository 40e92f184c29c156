#!/usr/bin/env bash
# The main job of the moment: creates a demo workspace in a temporary folder
# with fleetdesk-cli and shows what it holds.
set -euo pipefail
BUILD_DIR="${1:-build}"
CLI="$BUILD_DIR/fleetdesk/cli/fleetdesk-cli"
DEMO_DIR="$(mktemp -d /tmp/fleetdesk-demo-XXXXXX)"
export FLEETDESK_MASTER_PASSWORD="${FLEETDESK_MASTER_PASSWORD:-demo}"

echo "== Creating the demo workspace in $DEMO_DIR (master password: $FLEETDESK_MASTER_PASSWORD)"
"$CLI" workspace create --dir "$DEMO_DIR" --name Demo
echo
echo "== What it holds"
"$CLI" workspace info "$DEMO_DIR/workspace/Demo.fdw"
echo
echo "== Its history"
"$CLI" history "$DEMO_DIR/workspace/Demo.fdw"
echo
echo "The workspace stays in $DEMO_DIR; try: $CLI --help"
