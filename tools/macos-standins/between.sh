# Sourced by sudo: lets a test act as another process of the user while root works.
#
# MACOS_STANDIN_SUDO_BETWEEN names a program that sudo runs (as it is, with no input and its output
# discarded) before the command it was given and, when that command is a shell with "-c", before
# every simple command of the script: the script then runs under bash in POSIX mode with a DEBUG
# trap, and MACOS_STANDIN_SUDO_NEXT tells the program the command about to run, as written.
# Without the variable the command runs untouched.
standin_sudo_between() {
    [ -n "$MACOS_STANDIN_SUDO_BETWEEN" ] || return 0
    "$MACOS_STANDIN_SUDO_BETWEEN" </dev/null >/dev/null 2>&1
    case $1 in
        sh | */sh | bash | */bash) ;;
        *) return 0 ;;
    esac
    [ "$2" = "-c" ] && [ $# -ge 3 ] || return 0
    between_script=$3
    shift 3
    exec /bin/bash --posix -c "trap 'MACOS_STANDIN_SUDO_NEXT=\$BASH_COMMAND \"\$MACOS_STANDIN_SUDO_BETWEEN\" </dev/null >/dev/null 2>&1' DEBUG
$between_script" "$@"
}
