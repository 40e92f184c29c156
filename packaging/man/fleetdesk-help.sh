#!/bin/sh
# The console's command line for its manual page. The console is a window
# program: it opens a window on any argument, so its page cannot be asked of
# the program itself as the other programs' pages are.
cat <<'USAGE'
usage: fleetdesk [WORKSPACE.fdw]

The fleetDesk console: manages a fleet of networked environmental-monitoring
units from one window. An operator opens a workspace (a database protected by
a master password), adds units by address and device password, and backs up,
restores, resets and upgrades them in bulk with progress for every unit; every
finished operation is recorded in the workspace's history.

WORKSPACE.fdw, when given, is opened at start-up (the master password is asked
first). Only one console runs per user at a time.

Environment:
  FLEETDESK_TIME_SCALE             multiplies every fixed wait of the device
                                   procedures (default 1; a positive number)
  FLEETDESK_MASTER_PASSWORD_FILE   automation: the password prompt submits the
                                   first line of this file once
  FLEETDESK_AUTOMATION_LOG         automation: a file that gets one line per
                                   milestone of the console
USAGE
