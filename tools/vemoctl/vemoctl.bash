# bash completion for vemoctl: commands, their options, and service names from the store.
_vemoctl_services() {
  local store=${VALDORIN_VEMO_MOCK_DIR:-/tmp/valdorin_vemo_mock} i
  for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
    [[ ${COMP_WORDS[i]} == --store ]] && store=${COMP_WORDS[i + 1]}
  done
  local d
  for d in "$store"/*/; do
    [[ -d $d ]] && basename "$d"
  done
}

_vemoctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="install remove start stop restart pause continue status list show recovery
    wait logs param params config failure run version help
    create delete up down resume ls query"
  local cmd="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --store) ((i++)) ;;
      -*) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --store) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --start-type) COMPREPLY=($(compgen -W "auto manual disabled" -- "$cur")); return ;;
    --delayed) COMPREPLY=($(compgen -W "on off" -- "$cur")); return ;;
    --for) COMPREPLY=($(compgen -W "running stopped" -- "$cur")); return ;;
    --first|--second|--subsequent) COMPREPLY=($(compgen -W "none restart reboot command" -- "$cur")); return ;;
  esac
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "$commands --store" -- "$cur"))
    return
  fi
  local opts=""
  case $cmd in
    install|create) opts="--args --display-name --description --start-type" ;;
    remove|delete) opts="--force" ;;
    start|up) opts="--wait" ;;
    stop|down|restart) opts="--timeout" ;;
    list|ls|show|recovery) opts="--json" ;;
    wait) opts="--for --timeout" ;;
    logs) opts="--stderr -f --keep prune" ;;
    param) opts="get set reset" ;;
    config) opts="--start-type --delayed --display-name --description --depends --account --password-stdin" ;;
    failure) opts="--first --second --subsequent --reset-seconds" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(_vemoctl_services) $opts" -- "$cur"))
  fi
}
complete -F _vemoctl vemoctl
