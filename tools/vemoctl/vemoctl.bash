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

# Stores in the array _vemoctl_found the last component of each path that the pattern "$1"/$2
# matches, with the shell's glob options as the completion needs them and put back afterwards:
# nothing for no match, no hidden entries, letter case as it is.
_vemoctl_glob() {
  local dir=$1 pattern=$2 p opt
  local -a was_on=()
  _vemoctl_found=()
  for opt in nullglob dotglob failglob nocaseglob; do
    shopt -q "$opt" && was_on+=("$opt")
  done
  shopt -s nullglob
  shopt -u dotglob failglob nocaseglob
  # shellcheck disable=SC2206 # the pattern is ours; only the directory comes from outside
  local -a paths=("$dir"/$pattern)
  shopt -u nullglob
  ((${#was_on[@]} == 0)) || shopt -s "${was_on[@]}"
  for p in "${paths[@]}"; do
    p=${p%/}
    _vemoctl_found+=("${p##*/}")
  done
}

# Adds to COMPREPLY the services of the store $1 whose names begin with $3 ($2 is 1 for the
# default store).
_vemoctl_add_services() {
  local store=$1 from_default=$2 prefix=$3
  local -a _vemoctl_found=()
  _vemoctl_trusted_store "$store" "$from_default" || return
  _vemoctl_glob "$store" "*/"
  _vemoctl_add_matching "$prefix" "${_vemoctl_found[@]}"
}

# The system store, which -S (--system) names and root's vemoctl uses by default where it exists.
_vemoctl_system_store=/var/lib/vemo

# The parameters that the library reads, which param offers for any service.
_vemoctl_known_params="Application AppParameters AppArgv AppDirectory AppStdout AppStderr
  AppEnvironmentExtra AppThrottle AppRotateFiles AppRotateBytes AppProcessGroup AppLimitNOFILE
  AppLimitNPROC AppLimitCORE AppLimitAS AppLimitCPU AppNice AppOOMScoreAdjust AppUMask
  AppStartLimit"

# Adds to COMPREPLY the parameter names that begin with $4: those the library reads, and those
# that the service $3 of the store $1 has ($2 is 1 for the default store). A file whose name no
# parameter could have is passed over.
_vemoctl_add_params() {
  local store=$1 from_default=$2 service=$3 prefix=$4 name
  local -a names=() _vemoctl_found=()
  # shellcheck disable=SC2206 # our own words
  names=($_vemoctl_known_params)
  if [[ -n $service && $service != */* && $service != . && $service != .. ]] &&
     _vemoctl_trusted_store "$store" "$from_default"; then
    _vemoctl_glob "$store/$service/params" "*"
    for name in "${_vemoctl_found[@]}"; do
      [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || continue
      [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
    done
  fi
  _vemoctl_add_matching "$prefix" "${names[@]}"
}

# Adds to COMPREPLY the verbs $2 that begin with $1, and the words after $3 (options). An alias
# of $3 is offered only when no verb begins with $1, so that each command is offered once.
_vemoctl_add_verbs() {
  local prefix=$1 verbs=$2 aliases=$3
  shift 3
  # shellcheck disable=SC2086 # our own words
  _vemoctl_add_matching "$prefix" $verbs
  # shellcheck disable=SC2086 # our own words
  ((${#COMPREPLY[@]} > 0)) || _vemoctl_add_matching "$prefix" $aliases
  _vemoctl_add_matching "$prefix" "$@"
}

# Whether $1 is an option that takes a value, of any command.
_vemoctl_takes_value() {
  case $1 in
    --store | --args | --arg | --display-name | --description | --start-type | --timeout | \
      --for | --keep | --delayed | --depends | --account | --first | --second | --subsequent | \
      --reset-seconds | --log | -n | --limit-nofile | --limit-nproc | --limit-core | --limit-as | \
      --limit-cpu | --nice | --oom-score-adjust | --umask | --start-limit) return 0 ;;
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
  local verbs="install remove start stop restart pause continue reload reset-failed status list
    show recovery wait logs param params config failure run version help"
  local aliases="create delete up down resume ls query"

  # What the line says so far: the command, the store, whether "--" ended the options, and the
  # command's positional words before this one.
  local cmd="" store_word="" store_given=0 system_given=0 dashdash=0 i w
  local -a positional=()
  for ((i = 1; i < cword; i++)); do
    w=${COMP_WORDS[i]}
    if ((dashdash)); then
      positional+=("$w")
    elif [[ $w == -- ]]; then
      dashdash=1
    elif [[ $w == --store=* ]]; then
      store_word=${w#--store=} store_given=1
    elif [[ $w == -S || $w == --system ]]; then
      system_given=1
    elif _vemoctl_takes_value "$w"; then
      ((i + 1 < cword)) || break
      [[ ${COMP_WORDS[i + 1]} == = ]] && i=$((i + 1))
      i=$((i + 1))
      if [[ $w == --store ]] && ((i < cword)); then
        store_word=${COMP_WORDS[i]} store_given=1
      fi
    elif [[ -z $cmd && $w != -* ]]; then
      cmd=$w
    elif [[ -n $cmd && ($w != -* || $w == -) ]]; then
      positional+=("$w")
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
      --account)
        local -a users=()
        mapfile -t users < <(compgen -u -- "$prefix")
        _vemoctl_add_matching "$prefix" "${users[@]}"
        return
        ;;
      --limit-nofile | --limit-nproc | --limit-core | --limit-as | --limit-cpu)
        _vemoctl_add_matching "$prefix" infinity
        return
        ;;
      --args | --arg | --display-name | --description | --depends | --timeout | --keep | -n | \
        --reset-seconds | --nice | --oom-score-adjust | --umask | --start-limit) return ;;
    esac
    if [[ -z $cmd ]]; then
      _vemoctl_add_verbs "$prefix" "$verbs" "$aliases" --store --system --direct
      return
    fi
  fi
  local opts=""
  case $cmd in
    install | create)
      opts="--args --arg --display-name --description --start-type --log --process-group"
      opts+=" --account --password-stdin --limit-nofile --limit-nproc --limit-core --limit-as"
      opts+=" --limit-cpu --nice --oom-score-adjust --umask"
      ;;
    remove | delete) opts="--force" ;;
    start | up) opts="--wait --no-wait" ;;
    stop | down) opts="--timeout" ;;
    restart) opts="--timeout --wait --no-wait" ;;
    list | ls) opts="--json --details" ;;
    status | query | show | recovery) opts="--json" ;;
    wait) opts="--for --timeout" ;;
    logs) opts="--stderr --both -n --all -f --keep" ;;
    config) opts="--start-type --delayed --display-name --description --depends --account --password-stdin" ;;
    failure) opts="--first --second --subsequent --reset-seconds" ;;
    # After NAME and PARAM of param set comes the value, whatever it looks like.
    param) if [[ ${positional[0]-} == set ]] && ((${#positional[@]} < 3)); then opts="--stdin"; fi ;;
    help)
      ((${#positional[@]} == 0)) && _vemoctl_add_verbs "$prefix" "$verbs" "$aliases"
      return
      ;;
  esac
  if [[ $prefix == -* && $dashdash == 0 ]]; then
    # shellcheck disable=SC2086 # our own words
    _vemoctl_add_matching "$prefix" $opts
    return
  fi

  # The store the command will use: -S or --store on the line, else the environment's, else the
  # system store for root where it exists, else the default. A word typed with "~/" means the
  # home directory, as the shell would read it.
  local store from_default=0
  if ((system_given)); then
    store=$_vemoctl_system_store
  elif ((store_given)); then
    _vemoctl_dequote "$store_word" store
    local tilde='~'
    [[ $store_word == "$tilde" || $store_word == "$tilde/"* ]] && store=$HOME${store#"$tilde"}
  elif [[ -n ${VALDORIN_VEMO_MOCK_DIR-} ]]; then
    store=$VALDORIN_VEMO_MOCK_DIR
  elif ((EUID == 0)) && [[ -d $_vemoctl_system_store ]]; then
    store=$_vemoctl_system_store
  else
    store=/tmp/valdorin_vemo_mock from_default=1
  fi

  # What the positional word in this place is: a service name, mostly.
  local n=${#positional[@]} service
  case $cmd in
    install | create)
      # A new name first, then the program: a file.
      if ((n == 1)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      return
      ;;
    param)
      case $n in
        0) _vemoctl_add_matching "$prefix" get set reset ;;
        1) _vemoctl_add_services "$store" "$from_default" "$prefix" ;;
        2)
          _vemoctl_dequote "${positional[1]}" service
          _vemoctl_add_params "$store" "$from_default" "$service" "$prefix"
          ;;
      esac
      return
      ;;
    logs)
      if ((n == 0)); then
        _vemoctl_add_matching "$prefix" prune
      elif [[ ${positional[0]} != prune ]] || ((n > 1)); then
        return
      fi
      ;;
    status | query) ;;
    list | ls | version) return ;;
    *) ((n == 0)) || return ;;
  esac
  _vemoctl_add_services "$store" "$from_default" "$prefix"
}
complete -F _vemoctl vemoctl
