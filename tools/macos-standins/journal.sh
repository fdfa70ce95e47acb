# Shared by every stand-in of this folder: records one call in the journal.
#
# MACOS_STANDIN_JOURNAL names a directory; each call becomes a subdirectory
# "<6-digit sequence>-<tool>" holding "argv" (every argument followed by a NUL byte) and "stdin"
# (the bytes the tool read from standard input). Without the variable nothing is recorded.

journal_begin() {
    JOURNAL_ENTRY=
    journal_tool=$1
    shift
    [ -n "$MACOS_STANDIN_JOURNAL" ] || return 0
    mkdir -p "$MACOS_STANDIN_JOURNAL"
    journal_seq=$(
        flock "$MACOS_STANDIN_JOURNAL/.lock" sh -c '
            n=$(cat "$1/.seq" 2>/dev/null || echo 0)
            n=$((n + 1))
            echo "$n" > "$1/.seq"
            echo "$n"' sh "$MACOS_STANDIN_JOURNAL"
    )
    JOURNAL_ENTRY=$MACOS_STANDIN_JOURNAL/$(printf '%06d' "$journal_seq")-$journal_tool
    mkdir -p "$JOURNAL_ENTRY"
    for journal_arg in "$@"; do
        printf '%s\0' "$journal_arg"
    done > "$JOURNAL_ENTRY/argv"
    : > "$JOURNAL_ENTRY/stdin"
}

# Records all of standard input (unless it is a terminal) for tools that do not read it themselves.
journal_stdin() {
    if [ -t 0 ]; then
        return 0
    fi
    if [ -n "$JOURNAL_ENTRY" ]; then
        cat > "$JOURNAL_ENTRY/stdin"
    else
        cat > /dev/null
    fi
}

# Where a stand-in keeps what cannot really happen here (owners such as root:admin).
standin_state_dir() {
    dir=${MACOS_STANDIN_STATE:-${MACOS_STANDIN_JOURNAL:+$MACOS_STANDIN_JOURNAL/.state}}
    [ -n "$dir" ] || dir=${TMPDIR:-/tmp}/macos-standin-state-$(id -u)
    mkdir -p "$dir"
    printf '%s' "$dir"
}

# The state file of a path: its absolute name with "/" turned into "%".
standin_state_file() {
    abs=$(readlink -f -- "$1" 2>/dev/null || printf '%s' "$1")
    printf '%s/%s' "$(standin_state_dir)" "$(printf '%s' "$abs" | sed 's|/|%|g')"
}

# A test may have one call refused as a real system would refuse it: MACOS_STANDIN_REFUSE holds
# the tool and its arguments joined by spaces ("chmod 4755 /path/core"); a matching call says
# why on standard error and exits 1, changing nothing.
standin_refuse_if_asked() {
    [ -n "$MACOS_STANDIN_REFUSE" ] || return 0
    journal_tool=$1
    shift
    if [ "$MACOS_STANDIN_REFUSE" = "$journal_tool $*" ]; then
        for journal_path in "$@"; do :; done
        echo "$journal_tool: $journal_path: Operation not permitted" >&2
        exit 1
    fi
}
