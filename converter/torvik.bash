# bash completion for torvik: its options, then a raw input (.raw, .r32,
# .f32) and a PNG output name.
_torvik()
{
    local cur="${COMP_WORDS[COMP_CWORD]}" word positional=0 i
    COMPREPLY=()
    case "$cur" in
        -h?* | -w?* | --height=* | --width=*)
            return 0 ;;  # a number, attached to its option
        [-+]*)
            COMPREPLY=($(compgen -W '--help --verbose --version --height= --width= -v -V -h -w' \
                -- "$cur"))
            # A number follows these at once ("-h512", "--height=512"): no space.
            case "${COMPREPLY[*]}" in
                -h | -w | --height= | --width=) compopt -o nospace 2>/dev/null || true ;;
            esac
            return 0 ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        [[ -n "$word" && "$word" != [-+]* ]] && positional=$((positional + 1))
    done
    local pattern
    case "$positional" in
        0) pattern='raw r32 f32' ;;
        1) pattern='png' ;;
        *) return 0 ;;
    esac
    compopt -o filenames 2>/dev/null || true
    local name extension
    while IFS= read -r name; do
        if [ -d "$name" ]; then
            COMPREPLY+=("$name")
            continue
        fi
        extension="${name##*.}"
        for word in $pattern; do
            [ "${extension,,}" = "$word" ] && COMPREPLY+=("$name")
        done
    done < <(compgen -f -- "$cur")
    return 0
}
complete -F _torvik torvik
