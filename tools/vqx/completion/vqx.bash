# bash completion of vqx: subcommands, the options of each, and file names where an option
# takes a file. Installed into share/bash-completion/completions.
_vqx() {
  local cur prev words cword
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local global="--help --version --host --ca-file --api-path --auth-path --refresh-path
    --direct-auth --no-tls-verify --debug -w --write-out --json --proxy-host --proxy-port
    --proxy-auth --proxy-user --customer --domain --context"
  local commands="status sign-in refresh import settings version register unlock
    capabilities call decode-url demo"
  local document="--doc-header --filename --location --device-uuid --device-name
    --client-version --os --os-version --device-type --make --client-public-key --owner
    --ref-id --subject --recipient --document-type --date"
  case $prev in
    --ca-file|--context|--data-file|-o|--output)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --proxy-auth)
      COMPREPLY=($(compgen -W "none basic ntlm negotiate any" -- "$cur")); return ;;
  esac
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case " $commands " in *" ${COMP_WORDS[i]} "*) command=${COMP_WORDS[i]}; break ;; esac
  done
  local options
  case $command in
    "") options="$global"
        [[ $cur != -* ]] && { COMPREPLY=($(compgen -W "$commands" -- "$cur")); return; } ;;
    sign-in) options="--user --password-stdin --help" ;;
    settings) options="--with-version --email --agentless --version-override --help" ;;
    register) options="$document --edit-access --help" ;;
    unlock) options="$document --show-key --help" ;;
    capabilities) options="--managed --help" ;;
    call) options="-H --header -d --data --data-file --with-auth -o --output --help"
          if [[ $cur != -* ]]; then
            COMPREPLY=($(compgen -W "GET POST PUT DELETE" -- "$cur")); return
          fi ;;
    *) options="--help" ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _vqx vqx
