# bash completion for the smlink programs: their options, and file names
# where a program takes a file (card images for the imaging tools, save
# files for smimport). Installed once under each program's name, so that
# bash-completion loads it on first use of any of them.

# Card images: with spare areas (.img, .bin, .ps2) and data only (.mc2,
# .mcd, .vmc).
_smlink_image_pattern='@(img|IMG|bin|BIN|ps2|PS2|mc2|MC2|mcd|MCD|vmc|VMC|raw|RAW)'
# Save files smimport takes.
_smlink_save_pattern='@(psu|PSU|max|MAX|cbs|CBS|xps|XPS|sps|SPS)'

# Adds the files whose names end in one of the pattern's extensions, and
# folders to go into, to COMPREPLY.
_smlink_files() {
    local cur=$1 pattern=$2 f
    local IFS=$'\n'
    shopt -s extglob
    for f in $(compgen -d -- "$cur"); do COMPREPLY+=("$f"); done
    for f in $(compgen -f -- "$cur"); do
        [[ -d $f ]] && continue
        [[ -z $pattern || $f == *.$pattern ]] && COMPREPLY+=("$f")
    done
}

_smlink() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local program=${1##*/}
    local options files=''
    case $program in
    smbackup) options='/b /f /q' files=image ;;
    smrestore) options='/b /f /c /v' files=image ;;
    smupdate) options='/b /f /v' files=image ;;
    smverify) options='/b /q' files=image ;;
    smconvert) options='/f' files=image ;;
    smerase) options='/b /f' ;;
    smprobe) options='/b' ;;
    smdir) options='/b /s /o' ;;
    smexport) options='/b /f /a /m' files=psu ;;
    smimport) options='/b /f /v' files=save ;;
    smdelete) options='/b /f /v' ;;
    smformat) options='/b /f /v' ;;
    smcheck) options='/b /r' ;;
    *) return 0 ;;
    esac
    options+=' --help --version'
    COMPREPLY=()
    # Folders get their slash, names with spaces their quoting.
    compopt -o filenames 2>/dev/null
    # smdir's output file: after /o, or written on to it (/olist.txt).
    if [[ $program == smdir ]]; then
        if [[ ${COMP_WORDS[COMP_CWORD - 1]} == [/-]o && $COMP_CWORD -gt 1 ]]; then
            _smlink_files "$cur" ''
            return 0
        fi
        if [[ $cur == [/-]o?* ]]; then
            local f
            for f in $(compgen -f -- "${cur:2}"); do COMPREPLY+=("${cur:0:2}$f"); done
            return 0
        fi
    fi
    local option
    if [[ -z $cur || $cur == [-/]* ]]; then
        for option in $options; do
            [[ $option == "$cur"* ]] && COMPREPLY+=("$option")
        done
    fi
    # An option's letters in the other sign (-b for /b).
    if [[ $cur == -* && $cur != --* ]]; then
        for option in $options; do
            [[ $option == /* && -${option:1} == "$cur"* ]] && COMPREPLY+=("-${option:1}")
        done
    fi
    # A word like /b is an option while one matches; /home/ is a path.
    [[ ${#COMPREPLY[@]} -gt 0 && $cur == [-/]* && ${cur:1} != */* ]] && return 0
    case $files in
    image) _smlink_files "$cur" "$_smlink_image_pattern" ;;
    save) _smlink_files "$cur" "$_smlink_save_pattern" ;;
    psu) [[ $COMP_CWORD -gt 1 ]] && _smlink_files "$cur" '@(psu|PSU)' ;;
    esac
    return 0
}

complete -F _smlink smbackup smrestore smupdate smverify smconvert smerase smprobe smdir \
    smexport smimport smdelete smformat smcheck
