#!/bin/sh
# Writes to standard output a help2man include file with a COMMANDS section:
# the help of every command that `CLI --help` lists (the indented first words
# between its "Commands:" heading and the next empty line, each once: a
# command with actions is listed once per action), each verbatim under the
# command's name.
set -e
cli="$1"
echo "[COMMANDS]"
"$cli" --help |
    awk '/^(Sub)?[Cc]ommands:[ \t]*$/ { listed = 1; next }
         listed && /^[ \t]+[a-z]/ { if (!seen[$1]++) print $1; next }
         listed { listed = 0 }' |
    while read -r command; do
        printf '.SS %s\n.nf\n' "$command"
        # roff: a backslash is \e, a minus \-, and a line must not start
        # with a control character.
        "$cli" "$command" --help |
            sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
        printf '.fi\n'
    done
