# Sourced by the checks that run the README's recipes as written.
# readme_recipe README NAME: prints README's fenced block that follows the
# line "<!-- recipe: NAME -->"; status 1 where there is none.
readme_recipe() {
    awk -v name="$2" '
        state == 0 && $0 == "<!-- recipe: " name " -->" { state = 1; next }
        state == 1 && /^```/ { state = 2; next }
        state == 1 { exit 1 }
        state == 2 && /^```/ { state = 3; exit }
        state == 2 { print }
        END { exit state != 3 }' "$1"
}
