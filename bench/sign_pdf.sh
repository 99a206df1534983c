#!/usr/bin/env bash
# Signing benchmark: our bench/sign driver beside `pdfsig -add-signature` on the same files and
# the same key, and beside the floor of any signer of the same bytes. Per file: the median wall
# time of each program and its peak resident memory, for both forms of the engine: in place
# (sign_pdf_in_place, what the desktop program uses) and copying (sign_pdf, which returns a
# second, signed copy).
#
# The floor is `sign --floor` with the same key: the same program reads the file the same way,
# hashes it with the engine's SHA-256, loads the key and signs the hash once, and writes the
# bytes out. So "time / floor" is what the engine adds to the work no signer can skip (start-up,
# libraries, key and signature are on both sides); the floor without the key (read, hash,
# write alone) is shown beside it.
#
#   bench/sign_pdf.sh [runs] [dictionaries]
#       (default 7 runs per program and file; the median is shown). After the main table come
#       the large-dictionary rows: signing a page whose dictionary holds 40,000 and 80,000 keys,
#       and page_boxes over 10,000 pages inheriting from a node of 25,000 and 50,000 keys; twice
#       the keys should take about twice the time. "dictionaries" runs those rows alone.
#
# Other work on the machine moves the times: the load average is printed before and after.
# The key, certificates and NSS database are made here, in a temporary folder, and removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
only=${2:-}

for tool in pdfsig certutil pk12util openssl python3 qpdf /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

# An optimised build of its own, so that the developer's build folders keep their settings.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target bench_sign >/dev/null
sign=build/bench/bench/sign

work=$(mktemp -d /tmp/ovek-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---- a root CA and a signer with non-repudiation, in PEM, PKCS#12 and an NSS database ----------
cat >"$work/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical,CA:FALSE
keyUsage = critical,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.csr" \
  -subj "/O=Ovek Bench/CN=Ovek Bench Root" 2>/dev/null
openssl x509 -req -in "$work/ca.csr" -signkey "$work/ca.key" -days 2 -extfile "$work/ext.cnf" \
  -extensions ca -out "$work/ca.pem" 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/signer.key" -out "$work/signer.csr" \
  -subj "/C=ES/O=Ovek Bench/CN=Bench Signer" 2>/dev/null
openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/ext.cnf" -extensions signer -out "$work/signer.pem" \
  2>/dev/null
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" -name "Bench Signer" \
  -passout pass:bench -out "$work/signer.p12"
mkdir "$work/nss"
certutil -N -d "sql:$work/nss" --empty-password
certutil -A -d "sql:$work/nss" -n "Ovek Bench Root" -t CT,C,C -i "$work/ca.pem"
pk12util -i "$work/signer.p12" -d "sql:$work/nss" -W bench -K '' >/dev/null

# ---- the documents ------------------------------------------------------------------------------
if [[ $only != dictionaries ]]; then
python3 bench/make_pdf.py --size-mb 1 "$work/1mb.pdf"
python3 bench/make_pdf.py --size-mb 50 "$work/50mb.pdf"
python3 bench/make_pdf.py --size-mb 200 "$work/200mb.pdf"
python3 bench/make_pdf.py --pages 5000 "$work/pages-plain.pdf"
# As a modern producer writes it: objects in compressed object streams, a cross-reference stream.
qpdf --object-streams=generate "$work/pages-plain.pdf" "$work/5000pages.pdf"
# Page-heavy, as a typeset manual is: 2,500 pages under a tree of six kids per node, links on
# every page, everything but the page contents in object streams.
python3 bench/make_pdf.py --manual 2500 "$work/manual-plain.pdf"
qpdf --object-streams=generate "$work/manual-plain.pdf" "$work/manual.pdf"
rm "$work/pages-plain.pdf" "$work/manual-plain.pdf"
fi
for keys in 40000 80000; do
  python3 bench/make_pdf.py --page-keys $keys "$work/keys-$((keys / 1000))k.pdf"
done
for keys in 25000 50000; do
  python3 bench/make_pdf.py --inherit-keys $keys --count 10000 "$work/inherit-$((keys / 1000))k.pdf"
done

# ---- measuring ----------------------------------------------------------------------------------
# One run: prints "seconds peak_kib"; the peak from /usr/bin/time -v, the wall time from bash's
# clock (time -v rounds to 10 ms).
measure() {
  local log="$work/time.log" t0 t1 rss
  t0=$EPOCHREALTIME
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$work/stderr.log" ||
    { cat "$work/stderr.log" "$log" >&2; exit 1; }
  t1=$EPOCHREALTIME
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$log")
  awk -v a="$t0" -v b="$t1" -v r="$rss" 'BEGIN { printf "%.4f %d\n", b - a, r }'
}

# Median of the first column over $runs runs, with the largest peak seen.
median_of() {
  local results=()
  for ((i = 0; i < runs; i++)); do results+=("$("$@")"); done
  printf '%s\n' "${results[@]}" | sort -n | awk -v n="$runs" '
    { t[NR] = $1; if ($2 > m) m = $2 } END { printf "%s %d\n", t[int((n + 1) / 2)], m }'
}

# Our driver reads the key unencrypted (a PKCS#12 file would add its key derivation to both ours
# and the floor); pdfsig reads the same key from its NSS database.
key=(--key "$work/signer.key" --cert "$work/signer.pem")
ours() { measure "$sign" "${key[@]}" "$1" "$2"; }
copying() { measure "$sign" --copy "${key[@]}" "$1" "$2"; }
floor() { measure "$sign" --floor "${key[@]}" "$1" "$2"; }
bare_floor() { measure "$sign" --floor "$1" "$2"; }
theirs() {
  measure pdfsig -add-signature -nssdir "sql:$work/nss" -nick "Bench Signer" -reason Benchmark \
    -new-signature-field-name Bench "$1" "$2"
}

# pdfsig 22.12 reports a trusted chain as "Unknown issue" under -no-ocsp; these certificates name
# no OCSP responder, so nothing is fetched without it.
verify() {
  local out
  out=$(pdfsig -nssdir "sql:$work/nss" "$1" 2>&1)
  grep -q "Signature is Valid" <<<"$out" && grep -q "Total document signed" <<<"$out" &&
    grep -q "Certificate is Trusted" <<<"$out" ||
    { echo "pdfsig does not accept $1:" >&2; echo "$out" >&2; exit 1; }
}

# Read whole first: grep -q would close the pipe early, and pipefail would count time's SIGPIPE.
grep -q "Maximum resident" <<<"$(/usr/bin/time -v true 2>&1)" ||
  { echo "/usr/bin/time -v gives no peak memory" >&2; exit 1; }

# ---- large dictionaries -------------------------------------------------------------------------
# Twice the keys, about twice the time: the key checks and lookups are linear in the keys.
boxes() { measure "$sign" --boxes "$1"; }
dictionaries() {
  echo "Large dictionaries: median wall time of $runs runs (whole program), and the ratio to the"
  echo "row with half the keys (about 2 when linear, about 4 when quadratic)."
  echo
  printf '%-12s %7s %8s | %-24s | %8s %6s\n' file size keys what time "x2 keys"
  local previous="" name keys what t rss bytes
  for row in "keys-40k 40000 sign" "keys-80k 80000 sign" "inherit-25k 25000 page_boxes" \
    "inherit-50k 50000 page_boxes"; do
    read -r name keys what <<<"$row"
    local in="$work/$name.pdf"
    bytes=$(stat -c %s "$in")
    if [[ $what == sign ]]; then
      read -r t rss <<<"$(median_of ours "$in" "$work/$name-ours.pdf")"
      verify "$work/$name-ours.pdf"
    else
      read -r t rss <<<"$(median_of boxes "$in")"
    fi
    local ratio="-"
    [[ $keys == 80000 || $keys == 50000 ]] && ratio=$(awk -v a="$t" -v b="$previous" 'BEGIN { printf "%.2f", a / b }')
    printf '%-12s %5.1fMB %8d | %-24s | %7.3fs %6s\n' "$name" "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" \
      "$keys" "$([[ $what == sign ]] && echo "sign the page" || echo "page_boxes, 10000 pages")" "$t" "$ratio"
    previous=$t
  done
  echo
}
if [[ $only == dictionaries ]]; then
  dictionaries
  exit 0
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "Load average (1, 5, 15 min) before: $(load); $(nproc) cores."
echo

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "Signing benchmark: median wall time of $runs runs of each program (alternating), peak"
echo "resident memory (RSS), the largest of the runs."
echo
printf '%-10s %7s | %-40s | %-20s | %-9s | %-26s\n' "" "" "time" "ratio" "/ pdfsig" "peak"
printf '%-10s %7s | %7s %7s %7s %7s %7s | %6s %6s %6s | %4s %4s | %7s %7s %7s %8s\n' file size \
  rhw floor inplace copy pdfsig inpl copy rhw inpl copy inplace copy pdfsig "-size"
verdicts=()
ok_floor=1 ok_pdfsig=1 ok_peak=1
declare -A row
for name in 1mb 50mb 200mb 5000pages manual; do
  in="$work/$name.pdf"
  bytes=$(stat -c %s "$in")
  times=(); peaks=()
  # Alternating runs, so that a change of load falls on every program alike.
  declare -A t=() m=()
  for ((i = 0; i < runs; i++)); do
    for prog in bare_floor floor ours copying theirs; do
      read -r tt rr <<<"$($prog "$in" "$work/$name-$prog.pdf")"
      t[$prog]+="$tt "
      [[ ${m[$prog]:-0} -lt $rr ]] && m[$prog]=$rr
    done
  done
  med() { tr ' ' '\n' <<<"${t[$1]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  verify "$work/$name-ours.pdf"
  verify "$work/$name-copying.pdf"
  verify "$work/$name-theirs.pdf"
  rhw=$(med bare_floor) fl=$(med floor) to=$(med ours) tc=$(med copying) tt=$(med theirs)
  awk -v f="$name" -v b="$bytes" -v rhw="$rhw" -v fl="$fl" -v to="$to" -v tc="$tc" -v tt="$tt" \
    -v mo="${m[ours]}" -v mc="${m[copying]}" -v mt="${m[theirs]}" 'BEGIN {
      printf "%-10s %5.0fMB | %6.3fs %6.3fs %6.3fs %6.3fs %6.3fs | %6.2f %6.2f %6.2f | %4.2f %4.2f | %6.1fM %6.1fM %6.1fM %+7.1fM\n",
        f, b / 1048576, rhw, fl, to, tc, tt, to / fl, tc / fl, to / rhw, to / tt, tc / tt,
        mo / 1024, mc / 1024, mt / 1024, (mo * 1024 - b) / 1048576 }'
  bound=1.2
  [[ $name == manual ]] && bound=1.5
  v_floor=yes v_pdfsig=yes v_peak=-
  awk -v a="$to" -v b="$fl" -v k="$bound" 'BEGIN { exit !(a / b <= k) }' || { v_floor=NO; ok_floor=0; }
  awk -v a="$to" -v b="$tt" 'BEGIN { exit !(a / b <= 0.25) }' || { v_pdfsig=NO; ok_pdfsig=0; }
  if [[ $name == 50mb || $name == 200mb ]]; then
    v_peak=yes
    awk -v r="${m[ours]}" -v b="$bytes" 'BEGIN { exit !(r * 1024 <= b + 16 * 1048576) }' ||
      { v_peak=NO; ok_peak=0; }
  fi
  verdicts+=("$(printf '%-10s in place / floor <= %s: %-3s | in place / pdfsig <= 0.25: %-3s | peak in place <= size + 16 MB: %s' \
    "$name" "$bound" "$v_floor" "$v_pdfsig" "$v_peak")")
  unset t m
done
echo
echo "rhw: the floor without the key (read, hash, write). floor: read, hash, load the key, sign the"
echo "hash, write. ratio: the time / floor (inpl, copy) and in place / rhw. / pdfsig: our time /"
echo "pdfsig's. peak -size: our peak in place above the file's size. Every output was checked with"
echo "pdfsig (valid, whole document, trusted). pdfsig 22.12 cannot write ETSI.CAdES.detached with"
echo "-add-signature, so its signatures are adbe.pkcs7.detached."
echo
echo "Targets: time / floor <= 1.5 on the manual, <= 1.2 on the others; time / pdfsig <= 0.25;"
echo "peak memory in place <= file size + 16 MB at 50 and 200 MB."
printf '%s\n' "${verdicts[@]}"
yes_no() { [[ $1 == 1 ]] && echo yes || echo NO; }
echo "time / floor within its target on every file: $(yes_no $ok_floor)"
echo "time / pdfsig within 0.25 on every file: $(yes_no $ok_pdfsig)"
echo "peak within size + 16 MB at 50 and 200 MB: $(yes_no $ok_peak)"
echo
dictionaries
echo "Load average after: $(load)."
