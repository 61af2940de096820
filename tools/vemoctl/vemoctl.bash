# bash completion for vemoctl: commands, their options, and service names from the store.
#
# A service name is whatever a directory in the store is called, and a store may be one that
# someone else made. So a name is only ever compared and quoted here, never handed to eval or
# compgen -W (which would run "$(...)" in it), and a store that is not a directory of ours
# that nobody else can write is not listed at all.

# Stores in the variable named $2 the word $1 as the shell reads its quotes and backslashes;
# nothing in it is expanded.
_vemoctl_dequote() {
  local word=$1 out="" quote="" c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else out+=$c; fi
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=""
      elif [[ $c == \\ && ${word:i+1:1} == [\$\`\"\\] ]]; then
        i=$((i + 1))
        out+=${word:i:1}
      else
        out+=$c
      fi
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
    elif [[ $c == \\ ]]; then
      i=$((i + 1))
      out+=${word:i:1}
    else
      out+=$c
    fi
  done
  printf -v "$2" %s "$out"
}

# Adds to COMPREPLY each of the words that begins with the prefix $1, quoted for the command
# line, so that a name with blanks or shell characters is inserted as the one word it is.
_vemoctl_add_matching() {
  local prefix=$1 word quoted
  shift
  for word; do
    if [[ $word == "$prefix"* ]]; then
      printf -v quoted %q "$word"
      COMPREPLY+=("$quoted")
    fi
  done
}

# Whether the store $1 may be listed: a directory owned by us that others cannot write. The
# default store ($2 is 1) sits where everyone can write, so it may not be a link either.
_vemoctl_trusted_store() {
  local dir=$1 from_default=$2 mode
  [[ -d $dir && -O $dir ]] || return 1
  [[ $from_default == 1 && -L $dir ]] && return 1
  mode=$(command stat -L -c %a -- "$dir" 2>/dev/null) || return 1
  [[ $mode =~ ^[0-7]+$ ]] && (((8#$mode & 8#002) == 0))
}

# Adds to COMPREPLY the services of the store $1 whose names begin with $3 ($2 is 1 for the
# default store).
_vemoctl_add_services() {
  local store=$1 from_default=$2 prefix=$3 d opt
  local -a names=() was_on=()
  _vemoctl_trusted_store "$store" "$from_default" || return
  for opt in nullglob dotglob failglob nocaseglob; do
    shopt -q "$opt" && was_on+=("$opt")
  done
  shopt -s nullglob
  shopt -u dotglob failglob nocaseglob
  for d in "$store"/*/; do
    d=${d%/}
    names+=("${d##*/}")
  done
  shopt -u nullglob
  ((${#was_on[@]} == 0)) || shopt -s "${was_on[@]}"
  _vemoctl_add_matching "$prefix" "${names[@]}"
}

# Whether $1 is an option that takes a value, of any command.
_vemoctl_takes_value() {
  case $1 in
    --store | --args | --display-name | --description | --start-type | --timeout | \
      --for | --keep | --delayed | --depends | --account | --first | --second | --subsequent | \
      --reset-seconds | --log | -n) return 0 ;;
  esac
  return 1
}

_vemoctl() {
  COMPREPLY=()
  local cword=$COMP_CWORD
  local cur=${COMP_WORDS[cword]} prev=${COMP_WORDS[cword - 1]}
  # "--opt=VALUE" reaches us as three words when "=" breaks words.
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]] && ((cword >= 2)); then
    prev=${COMP_WORDS[cword - 2]}
  fi
  local commands="install remove start stop restart pause continue status list show recovery
    wait logs param params config failure run version help
    create delete up down resume ls query"

  # What the line says so far: the command, the store, and whether "--" ended the options.
  local cmd="" store_word="" store_given=0 dashdash=0 i w
  for ((i = 1; i < cword; i++)); do
    w=${COMP_WORDS[i]}
    if [[ $w == -- ]]; then
      dashdash=1
      break
    elif [[ $w == --store=* ]]; then
      store_word=${w#--store=} store_given=1
    elif _vemoctl_takes_value "$w"; then
      ((i + 1 < cword)) || break
      [[ ${COMP_WORDS[i + 1]} == = ]] && i=$((i + 1))
      i=$((i + 1))
      if [[ $w == --store ]] && ((i < cword)); then
        store_word=${COMP_WORDS[i]} store_given=1
      fi
    elif [[ -z $cmd && $w != -* ]]; then
      cmd=$w
    fi
  done

  local prefix
  _vemoctl_dequote "$cur" prefix
  if ((!dashdash)); then
    case $prev in
      --store | --log)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
      --start-type) _vemoctl_add_matching "$prefix" auto manual disabled; return ;;
      --delayed) _vemoctl_add_matching "$prefix" on off; return ;;
      --for) _vemoctl_add_matching "$prefix" running stopped; return ;;
      --first | --second | --subsequent)
        _vemoctl_add_matching "$prefix" none restart reboot command
        return
        ;;
    esac
    if [[ -z $cmd ]]; then
      # shellcheck disable=SC2086 # our own words
      _vemoctl_add_matching "$prefix" $commands --store
      return
    fi
  fi
  local opts=""
  case $cmd in
    install | create) opts="--args --display-name --description --start-type --log --process-group" ;;
    remove | delete) opts="--force" ;;
    start | up) opts="--wait --no-wait" ;;
    stop | down) opts="--timeout" ;;
    restart) opts="--timeout --wait --no-wait" ;;
    list | ls) opts="--json --details" ;;
    status | query | show | recovery) opts="--json" ;;
    wait) opts="--for --timeout" ;;
    logs) opts="--stderr --both -n --all -f --keep prune" ;;
    param) opts="get set reset" ;;
    config) opts="--start-type --delayed --display-name --description --depends --account --password-stdin" ;;
    failure) opts="--first --second --subsequent --reset-seconds" ;;
    help)
      # shellcheck disable=SC2086 # our own words
      _vemoctl_add_matching "$prefix" $commands
      return
      ;;
  esac
  ((dashdash)) && opts=""
  if [[ $prefix == -* && $dashdash == 0 ]]; then
    # shellcheck disable=SC2086 # our own words
    _vemoctl_add_matching "$prefix" $opts
    return
  fi

  # The store the command will use: --store on the line, else the environment's, else the
  # default. A word typed with "~/" means the home directory, as the shell would read it.
  local store from_default=0
  if ((store_given)); then
    _vemoctl_dequote "$store_word" store
    local tilde='~'
    [[ $store_word == "$tilde" || $store_word == "$tilde/"* ]] && store=$HOME${store#"$tilde"}
  elif [[ -n ${VALDORIN_VEMO_MOCK_DIR-} ]]; then
    store=$VALDORIN_VEMO_MOCK_DIR
  else
    store=/tmp/valdorin_vemo_mock from_default=1
  fi
  _vemoctl_add_services "$store" "$from_default" "$prefix"
  # Options are offered once a word begins with "-"; words that are no options (the verbs
  # of param, prune) beside the names.
  local -a words=()
  for w in $opts; do
    [[ $w == -* ]] || words+=("$w")
  done
  _vemoctl_add_matching "$prefix" "${words[@]}"
}
complete -F _vemoctl vemoctl
