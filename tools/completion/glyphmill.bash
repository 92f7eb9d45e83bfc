# bash completion of glyphmill: commands, each command's options (read from its --help, so
# they never drift from the tool), and files, directories or domains where a command takes them.

_glyphmill_options() {
  command glyphmill "$1" --help 2>/dev/null | grep -oE -- '(^|[][ |])--?[a-z][a-z-]*' | tr -d '][ |' | sort -u
}

_glyphmill() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "info dir domains list match register bookmark resolve stream worker --help --version" -- "$cur")
    return
  fi
  local subcommand=${COMP_WORDS[1]}
  case $prev in
    --dir|--runtime-dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
    --family|--style|--lang|--char|--text|-f|--option|--idle-exit|--parsers|--timeout) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_glyphmill_options "$subcommand")" -- "$cur")
    return
  fi
  case $subcommand in
    dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    domains|list) mapfile -t COMPREPLY < <(compgen -W "user local system network all" -- "$cur") ;;
    stream) [ "$COMP_CWORD" -eq 2 ] && mapfile -t COMPREPLY < <(compgen -W "decode encode" -- "$cur") ;;
    info|register|bookmark) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
  esac
}
complete -o filenames -F _glyphmill glyphmill
