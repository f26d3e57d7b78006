# shown_path PATH: the path as the program's messages show it (shown_path
# in host/file_checks.h), on one line and with nothing in it that a terminal
# would act on: a newline, a tab and a carriage return as \n, \t and \r,
# every other control character and every byte that is not part of valid
# UTF-8 as \xNN (one per byte), a C1 control (U+0080..U+009F) and the marks
# that turn the direction of the text (U+202A..U+202E, U+2066..U+2069) as
# \uNNNN, and a backslash as \\. All other UTF-8 is shown as it is.
# Sourced by the scripts that name the user's files in their messages.
shown_path() {
  local LC_ALL=C
  local text="$1" shown="" i=0 n b c k length code least
  # Printable ASCII but the backslash is shown as it is.
  if [[ "$text" != *[![:print:]]* && "$text" != *\\* ]]; then
    printf '%s' "$text"
    return
  fi
  n=${#text}
  while ((i < n)); do
    printf -v b '%d' "'${text:i:1}"
    length=0 code=0 least=0
    if ((b < 0x80)); then
      length=1 code=$b
    elif ((b >= 0xC2 && b <= 0xDF)); then
      length=2 code=$((b & 0x1F)) least=0x80
    elif ((b >= 0xE0 && b <= 0xEF)); then
      length=3 code=$((b & 0x0F)) least=0x800
    elif ((b >= 0xF0 && b <= 0xF4)); then
      length=4 code=$((b & 0x07)) least=0x10000
    fi
    for ((k = 1; k < length; ++k)); do
      if ((i + k >= n)); then length=0; break; fi
      printf -v c '%d' "'${text:i+k:1}"
      if (((c & 0xC0) != 0x80)); then length=0; break; fi
      code=$((code << 6 | (c & 0x3F)))
    done
    if ((length > 1 && (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))); then length=0; fi
    if ((length == 0 || code < 0x20 || code == 0x7F)); then
      case "$b" in
        10) shown+='\n' ;;
        9) shown+='\t' ;;
        13) shown+='\r' ;;
        *) printf -v c '\\x%02X' "$b"; shown+="$c" ;;
      esac
      length=1
    elif ((code == 0x5C)); then
      shown+='\\'
    elif (((code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069)))
    then
      printf -v c '\\u%04X' "$code"
      shown+="$c"
    else
      shown+="${text:i:length}"
    fi
    i=$((i + length))
  done
  printf '%s' "$shown"
}
