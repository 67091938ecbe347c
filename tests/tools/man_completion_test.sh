#!/usr/bin/env bash
# The manual pages and shell completion as installed into a fresh prefix:
# man finds every tool's page in its section (the server in 8, the others in
# 1), each renders at 80 columns without a warning and has the sections an
# operator looks for; bash-completion finds every tool's script by itself and
# completes its commands.
set -euo pipefail
source "$(dirname "$0")/installed_tools.sh"
broken() {
  echo "broken: $*"
  failures=$((failures + 1))
}

sections=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
for entry in xolserver:8 xolconfig:1 xolkey:1 xolkeycheck:1 xolmetrics:1 xolpoints:1; do
  tool=${entry%:*} section=${entry#*:}
  page=$(MANPATH=$prefix/share/man man -w "$tool" 2>/dev/null) || { broken "man -w $tool"; continue; }
  [ "$page" = "$prefix/share/man/man$section/$tool.$section.gz" ] || broken "$tool's page is $page"
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || broken "groff warns on $tool: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>"$prefix/err")
  [ ! -s "$prefix/err" ] || broken "man -l $tool: $(cat "$prefix/err")"
  for s in "${sections[@]}"; do
    grep -qx "$s" <<<"$text" || broken "$tool's page has no $s"
  done
  lexgrog "$page" | grep -q "\"$tool - " || broken "lexgrog finds no NAME line in $tool's page"
  awk 'length > 80 { exit 1 }' <<<"$text" || broken "$tool's page is wider than 80 columns"
done

# What --help lists (in 80 columns), the page and the completion script name
# too: every long option, and every command (a word at the start of a help
# line).
names_option() {
  grep -qE -- "(^|[^a-z-])$2([^a-z-]|\$)" "$1"
}
for tool in xolserver xolconfig xolkey xolkeycheck xolpoints xolmetrics; do
  section=1
  [ "$tool" = xolserver ] && section=8
  page_text=$(zcat "$prefix/share/man/man$section/$tool.$section.gz" | sed 's/\\-/-/g')
  script=$prefix/share/bash-completion/completions/$tool
  help=$("$bin/$tool" --help)
  awk 'length > 80 { exit 1 }' <<<"$help" || broken "$tool --help is wider than 80 columns"
  for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    names_option <(echo "$page_text") "$option" || broken "$tool's page has no $option"
    names_option "$script" "$option" || broken "$tool's completion has no $option"
  done
  for command in $(grep -oE '^  [a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qE "^\.B[IR]? \"?$command\b" <<<"$page_text" || broken "$tool's page has no command $command"
    names_option "$script" "$command" || broken "$tool's completion has no command $command"
  done
done

bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -f "$bash_completion" ]; then
  echo "bash-completion is not installed: completion is not tried"
  exit "$failures"
fi
# complete WORDS...: what bash offers for the last word, the script loaded
# the way bash-completion loads it on first use.
complete_words() {
  PATH=$bin:$PATH XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
    source "$1"; shift
    tool=$1
    if declare -F _comp_load >/dev/null; then _comp_load "$tool"; else __load_completion "$tool"; fi
    function=$(complete -p "$tool" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$function" "$tool" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$@" 2>&1
}
# offers WANTED WORDS...: the completion of WORDS holds every word of WANTED.
offers() {
  local wanted=$1
  shift
  local got
  got=$(complete_words "$@")
  for w in $wanted; do
    grep -qx -- "$w" <<<"$got" || broken "completing '$*' offers no $w (got: $(echo $got))"
  done
}
offers "--clean --maps --processes" xolserver --
offers "print image status set add-repository" xolconfig ""
offers "--dry-run" xolconfig set KHORUS --dry
offers "insert search load dump verify backup" xolkey -a 1 ""
offers "dump" xolkey -a 1 -r KHORUS du
offers "--skip-existing" xolkey -a 1 load --sk
offers "--dump --stat --json --compact --restore --backup --pause-ms=" xolkeycheck -a 1 --
offers "--file --json" xolkey stat --
offers "--file" xolkey --fi
offers "--id --from --to" xolkey -a 1 dump --
offers "--compact --progress" xolkey -a 1 backup --
# The standard options' values from config.dat, no server running: the
# repositories after -r, the file sets of the repository named before (else
# of the first) after -a.
"$bin/xolconfig" create >/dev/null
"$bin/xolconfig" add-repository ALPHA --file-sets=2 >/dev/null
"$bin/xolconfig" add-repository BETA --file-sets=4 "--path=$data/beta/" >/dev/null
offers "ALPHA BETA" xolkey -r ""
offers "1 2 3 4" xolkey -r BETA -a ""
[ "$(complete_words xolkey -a "" | tr '\n' ' ')" = "1 2 " ] ||
  broken "completing -a offers the first repository's two file sets alone"
offers "BETA" xolkeycheck -r B
offers "ALPHA BETA" xolconfig image -r ""
offers "ALPHA BETA" xolmetrics -r ""
offers "-r --json" xolconfig status ""
offers "report watch openmetrics serve" xolmetrics ""
offers "on off" xolmetrics names ""
offers "status check save load add remove" xolpoints ""

[ "$failures" = 0 ] && echo "man pages in their sections, rendered cleanly; completion for every tool"
exit "$failures"
