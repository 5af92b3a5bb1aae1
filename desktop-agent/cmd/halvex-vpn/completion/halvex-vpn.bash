# bash completion for halvex-vpn: the verbs, --json, location IDs for
# "connect" and "location" (asked of the running agent; nothing when it is not
# running), and on/off for "lockdown", "resume" and "lan".
# shellcheck shell=bash

_halvex_vpn_locations() {
  local ids
  ids=$("${1:-halvex-vpn}" locations --json 2>/dev/null | grep -o '"id":"[^"\\]*"' | cut -d'"' -f4)
  printf '%s\n' "$ids"
}

_halvex_vpn() {
  local cur verb words_before
  cur=${COMP_WORDS[COMP_CWORD]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "status connect disconnect locations location lockdown resume lan doctor version" -- "$cur")
    return
  fi
  verb=${COMP_WORDS[1]}
  case $verb in
    status | disconnect | locations | doctor | connect | location | lockdown | resume | lan) ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
    return
  fi
  # One location operand for connect and location.
  words_before=0
  local i
  for ((i = 2; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -* ]] || words_before=$((words_before + 1))
  done
  if [[ $verb == connect || $verb == location ]] && [ "$words_before" -eq 0 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_halvex_vpn_locations "${COMP_WORDS[0]}")" -- "$cur")
    return
  fi
  if [[ $verb == lockdown || $verb == resume || $verb == lan ]] && [ "$words_before" -eq 0 ]; then
    mapfile -t COMPREPLY < <(compgen -W "on off" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
}

complete -F _halvex_vpn halvex-vpn
