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

# The file that holds the owners chown gave the file a path names: one per file (device, inode and
# birth time), so the owners follow the file through a rename and a new file that happens to get a
# freed inode number does not inherit them. With "-L" a symbolic link is followed, as chown does;
# without it the link itself is meant, as stat does.
standin_owner_file() {
    if [ "$1" = "-L" ]; then
        owner_follow=-L
        shift
    else
        owner_follow=
    fi
    owner_id=$(/usr/bin/stat $owner_follow -c '%d:%i:%w' -- "$1" 2>/dev/null) || return 1
    mkdir -p "$(standin_state_dir)/owners"
    printf '%s/owners/%s' "$(standin_state_dir)" "$(printf '%s' "$owner_id" | tr -c 'A-Za-z0-9\n' '_')"
}

# A test may have one call refused as a real system would refuse it: MACOS_STANDIN_REFUSE holds a
# shell pattern for the tool and its arguments joined by spaces ("chmod 4755 /path/core",
# "chown root:admin .core.*"); a matching call says why on standard error and exits 1, changing
# nothing.
standin_refuse_if_asked() {
    [ -n "$MACOS_STANDIN_REFUSE" ] || return 0
    journal_tool=$1
    shift
    case "$journal_tool $*" in
        $MACOS_STANDIN_REFUSE)
            for journal_path in "$@"; do :; done
            echo "$journal_tool: $journal_path: Operation not permitted" >&2
            exit 1
            ;;
    esac
}
