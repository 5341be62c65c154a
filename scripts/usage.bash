# shellcheck shell=bash
# The command-line help shared by the scripts a user runs; each sources this
# file before it does anything else. A script's usage is its header comment:
# the first block of indented lines in it is the synopsis, printed after
# "usage: ", and the rest of the comment says more. Not getopts: it takes no
# long options, and every script answers --help (and some --sanitize,
# --against-tree) as users expect.

# Prints the synopsis of the running script and, with --full, the rest of its
# header comment.
usage() {
    awk -v full="${1:-}" '
        NR == 1 { next }
        !/^#/ { exit }
        {
            line = $0
            sub(/^# ?/, "", line)
            if (part == 0 && line ~ /^  /) part = 1
            else if (part == 1 && line !~ /^  /) part = 2
            if (part == 1) synopsis[++s] = substr(line, 3)
            else text[++t] = line
        }
        END {
            for (i = 1; i <= s; i++) print (i == 1 ? "usage: " : "       ") synopsis[i]
            if (full != "--full") exit
            blank = 1
            for (i = 1; i <= t; i++) {
                if (text[i] == "") { blank = 1; continue }
                if (blank) print ""
                blank = 0
                print text[i]
            }
        }' "$0"
}

# Says what is wrong with the command line, then the synopsis, on standard
# error, and exits with status 2.
usage_error() {
    local name
    name=$(usage | awk 'NR == 1 { print $2 }')
    echo "$name: $*" >&2
    usage >&2
    exit 2
}

# For a script that takes no options: answers -h and --help, and rejects any
# other argument that starts with "-".
no_options() {
    local argument
    for argument in "$@"; do
        case $argument in
            -h | --help) usage --full; exit 0 ;;
            -*) usage_error "unknown option $argument" ;;
        esac
    done
}
