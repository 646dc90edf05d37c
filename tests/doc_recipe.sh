# Sourced by the checks that run the documents' recipes as written.
# doc_recipe FILE NAME: prints the fenced block of FILE (a page of docs/)
# that follows the line "<!-- recipe: NAME -->" (both may be indented
# alike, inside a list item), without that indentation; status 1 where
# there is none.
doc_recipe() {
    awk -v name="$2" '
        state == 0 && $0 ~ "^ *<!-- recipe: " name " -->$" { state = 1; next }
        state == 1 && /^ *```/ { state = 2; indent = index($0, "`") - 1; next }
        state == 1 { exit 1 }
        state == 2 && /^ *```/ { state = 3; exit }
        state == 2 { print substr($0, indent + 1) }
        END { exit state != 3 }' "$1"
}
