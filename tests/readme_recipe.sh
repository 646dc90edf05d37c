# Sourced by the checks that run the README's recipes as written.
# readme_recipe README NAME: prints README's fenced block that follows the
# line "<!-- recipe: NAME -->" (both may be indented alike, inside a list
# item), without that indentation; status 1 where there is none.
readme_recipe() {
    awk -v name="$2" '
        state == 0 && $0 ~ "^ *<!-- recipe: " name " -->$" { state = 1; next }
        state == 1 && /^ *```/ { state = 2; indent = index($0, "`") - 1; next }
        state == 1 { exit 1 }
        state == 2 && /^ *```/ { state = 3; exit }
        state == 2 { print substr($0, indent + 1) }
        END { exit state != 3 }' "$1"
}
