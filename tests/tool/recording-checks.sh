# What the tool tests that record share: failures counted, bounded runs and waits, the
# tool's output as a person reads it, and a recorded WAV checked byte by byte. Sourced by
# capture-test and full-disk-test, which set `tool` (the command that runs corvane) first.
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

text() { tr -d '\r'; }  # corvane writes UTF-8, with CR LF

# A command that ends by itself; one that hangs is ended (exit 124) after two minutes.
bounded() { timeout -k 5 120 "$@"; }

run() {
  bounded "${tool[@]}" "$@" </dev/null 2>&1 | text
  return "${PIPESTATUS[0]}"
}

# What a person reads: messages wrapped at spaces joined again.
joined() { tr '\n' ' '; }
# says TEXT: the output on stdin holds TEXT, whatever its lines were wrapped at: a long path is
# wrapped inside it, without a space to join it by.
says() { tr -d ' \n' | grep -qF -- "$(tr -d ' ' <<<"$1")"; }

expect() {  # expect DESCRIPTION STATUS PATTERN -- ARGUMENTS...
  local what=$1 status=$2 pattern=$3
  shift 4
  local out code=0
  out=$(run "$@") || code=$?
  if [ "$code" -ne "$status" ] || ! joined <<<"$out" | grep -qE -- "$pattern"; then
    fail "$what (exit $code, wanted $status; output:)"
    sed 's/^/    /' <<<"$out"
  else
    echo "ok: $what"
  fi
}

now_ms() { local t=${EPOCHREALTIME/[.,]/}; echo $((t / 1000)); }

# within SECONDS COMMAND...: true as soon as COMMAND succeeds, false once SECONDS have passed.
within() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

running() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]; }
ended() { ! running "$1"; }

# finish PID SECONDS WHAT: the exit status of PID in $code; a process still running after
# SECONDS fails the test and is killed, with its process group.
finish() {
  local pid=$1 limit=$2 what=$3
  if ! within "$limit" ended "$pid"; then
    fail "$what: still running after $limit s"
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  fi
  code=0
  wait "$pid" || code=$?
}

progress_line='^ +[0-9.]+ s +[0-9.]+ [KMG]?i?B  ch1 peak'
has_audio() { [ -f "$1" ] && [ "$(stat -c %s "$1")" -gt 44 ]; }

# recording_shows WAV OUT WHAT: the recording into WAV has begun (its file holds audio), and
# its progress line, on the standard error redirected to OUT, follows within 2 s.
recording_shows() {
  local wave=$1 out=$2 what=$3
  if ! within 30 has_audio "$wave"; then
    fail "$what: no audio in $wave after 30 s"
    return 1
  fi
  within 2 grep -qE "$progress_line" "$out" && return 0
  fail "$what: no progress line on the redirected standard error within 2 s of the first audio"
  sed 's/^/    /' "$out"
  return 1
}

u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
tag() { dd if="$1" bs=1 skip="$2" count=4 status=none; }

# check_wave FILE CHANNELS RATE BITS MIN_DATA_BYTES [EXACT]: the 44-byte header exact, the
# data what the header says, at least MIN_DATA_BYTES of it (with EXACT, that many), and not
# silence.
check_wave() {
  local file=$1 channels=$2 rate=$3 bits=$4 least=$5 exact=${6:-}
  local size align problems=()
  if [ ! -f "$file" ]; then
    fail "$file: missing"
    return 1
  fi
  size=$(stat -c %s "$file")
  align=$((bits / 8 * channels))
  [ "$(tag "$file" 0)$(tag "$file" 8)$(tag "$file" 12)$(tag "$file" 36)" = "RIFFWAVEfmt data" ] ||
    problems+=("chunk tags")
  [ "$(u32 "$file" 4)" -eq $((size - 8)) ] || problems+=("RIFF size $(u32 "$file" 4), file $size")
  [ "$(u32 "$file" 16)" -eq 16 ] && [ "$(u16 "$file" 20)" -eq 1 ] || problems+=("not a 16-byte PCM fmt chunk")
  [ "$(u16 "$file" 22)" -eq "$channels" ] || problems+=("channels $(u16 "$file" 22)")
  [ "$(u32 "$file" 24)" -eq "$rate" ] || problems+=("rate $(u32 "$file" 24)")
  [ "$(u32 "$file" 28)" -eq $((rate * align)) ] || problems+=("byte rate $(u32 "$file" 28)")
  [ "$(u16 "$file" 32)" -eq "$align" ] || problems+=("block align $(u16 "$file" 32)")
  [ "$(u16 "$file" 34)" -eq "$bits" ] || problems+=("bits $(u16 "$file" 34)")
  [ "$(u32 "$file" 40)" -eq $((size - 44)) ] || problems+=("data size $(u32 "$file" 40), file $size")
  [ "$((size - 44))" -ge "$least" ] || problems+=("only $((size - 44)) data bytes, wanted $least")
  [ -z "$exact" ] || [ "$((size - 44))" -eq "$least" ] || problems+=("$((size - 44)) data bytes, not $least")
  [ $(((size - 44) % align)) -eq 0 ] || problems+=("data not whole frames")
  # The fixture's tone is at half of full scale: RMS 0.35.
  local rms
  rms=$(sox "$file" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }')
  awk -v r="${rms:-0}" 'BEGIN { exit !(r > 0.2) }' || problems+=("RMS amplitude ${rms:-unreadable}, no tone")
  if [ ${#problems[@]} -ne 0 ]; then
    fail "$file: ${problems[*]}"
    return 1
  fi
}

# The lines of FILE... (or standard input) wider than 80 columns: characters are counted, not
# bytes (UTF-8's continuation bytes take no column of their own).
wider_than_80() { LC_ALL=C sed 's/[\x80-\xBF]//g' "$@" | awk 'length($0) > 80'; }
