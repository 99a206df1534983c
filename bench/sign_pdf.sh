#!/usr/bin/env bash
# Signing benchmark: our bench/sign driver beside `pdfsig -add-signature` on the same files and
# the same key. Prints wall time and peak resident memory of each program per file, the ratios,
# and the verdict on the target: faster than pdfsig on every file, with a peak under twice the
# file's size. The peak is given as measured and above what the process holds anyway (its peak
# on a one-page file: code, libraries, allocator), which alone is more than twice a small file.
# Ours signs in place (sign_pdf_in_place); the peak of sign_pdf, which returns a second copy, is
# shown beside it.
#
#   bench/sign_pdf.sh [runs] [dictionaries]
#       (default 5 runs per program and file; the median is shown). After the main table come
#       the large-dictionary rows: signing a page whose dictionary holds 40,000 and 80,000 keys,
#       and page_boxes over 10,000 pages inheriting from a node of 25,000 and 50,000 keys; twice
#       the keys should take about twice the time. "dictionaries" runs those rows alone.
#
# The key, certificates and NSS database are made here, in a temporary folder, and removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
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
python3 bench/make_pdf.py --pages 5000 "$work/pages-plain.pdf"
# As a modern producer writes it: objects in compressed object streams, a cross-reference stream.
qpdf --object-streams=generate "$work/pages-plain.pdf" "$work/5000pages.pdf"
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

ours() { measure "$sign" --p12 "$work/signer.p12" --password bench "$1" "$2"; }
copying() { measure "$sign" --copy --p12 "$work/signer.p12" --password bench "$1" "$2"; }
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

# What each program holds whatever the file: its peak on a one-page document.
python3 bench/make_pdf.py --pages 1 "$work/tiny.pdf"
read -r _ base_ours <<<"$(median_of ours "$work/tiny.pdf" "$work/tiny-ours.pdf")"
read -r _ base_theirs <<<"$(median_of theirs "$work/tiny.pdf" "$work/tiny-pdfsig.pdf")"

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "Signing benchmark: median wall time of $runs runs; peak resident memory (RSS), the largest"
echo "of the runs. Baseline: the peak on a one-page file: ours $(mb "$base_ours") MB, pdfsig" \
  "$(mb "$base_theirs") MB."
echo
printf '%-10s %7s | %-22s | %-26s | %-17s\n' "" "" "time" "peak" "our peak"
printf '%-10s %7s | %7s %7s %6s | %8s %8s %8s | %8s %8s\n' file size ours pdfsig ratio ours \
  sign_pdf pdfsig "/ size" "-base /"
verdicts=()
all_faster=1 all_small=1 all_small_above=1
for name in 1mb 50mb 5000pages; do
  in="$work/$name.pdf"
  bytes=$(stat -c %s "$in")
  read -r t_ours rss_ours <<<"$(median_of ours "$in" "$work/$name-ours.pdf")"
  read -r _ rss_copy <<<"$(median_of copying "$in" "$work/$name-copy.pdf")"
  read -r t_theirs rss_theirs <<<"$(median_of theirs "$in" "$work/$name-pdfsig.pdf")"
  verify "$work/$name-ours.pdf"
  verify "$work/$name-copy.pdf"
  verify "$work/$name-pdfsig.pdf"
  awk -v f="$name" -v b="$bytes" -v to="$t_ours" -v tt="$t_theirs" -v ro="$rss_ours" \
    -v rc="$rss_copy" -v rt="$rss_theirs" -v base="$base_ours" 'BEGIN {
      printf "%-10s %5.1fMB | %6.3fs %6.3fs %6.2f | %6.1fMB %6.1fMB %6.1fMB | %7.2fx %7.2fx\n",
        f, b / 1048576, to, tt, to / tt, ro / 1024, rc / 1024, rt / 1024, ro * 1024 / b,
        (ro - base) * 1024 / b }'
  faster=yes small=yes small_above=yes
  awk -v to="$t_ours" -v tt="$t_theirs" 'BEGIN { exit !(to < tt) }' || { faster=NO; all_faster=0; }
  awk -v r="$rss_ours" -v b="$bytes" 'BEGIN { exit !(r * 1024 < 2 * b) }' ||
    { small=NO; all_small=0; }
  awk -v r="$rss_ours" -v base="$base_ours" -v b="$bytes" 'BEGIN { exit !((r - base) * 1024 < 2 * b) }' ||
    { small_above=NO; all_small_above=0; }
  verdicts+=("$(printf '%-10s faster: %-3s | peak under %s MB: %-3s as measured (%s MB), %-3s above the baseline (%s MB)' \
    "$name" "$faster" "$(mb $((2 * bytes / 1024)))" "$small" "$(mb "$rss_ours")" "$small_above" \
    "$(mb $((rss_ours - base_ours)))")")
done
echo
dictionaries
echo "ratio: our time / pdfsig's (below 1: faster). sign_pdf: our peak when the signed file is a"
echo "second copy. / size: our peak / file size; -base /: our peak above our baseline / file size."
echo "Every output was checked with pdfsig (valid, whole document, trusted). pdfsig 22.12 cannot"
echo "write ETSI.CAdES.detached with -add-signature, so its signatures are adbe.pkcs7.detached."
echo
echo "Target: faster than pdfsig on every file, with peak memory under twice the file's size."
printf '%s\n' "${verdicts[@]}"
yes_no() { [[ $1 == 1 ]] && echo yes || echo NO; }
echo "faster than pdfsig on every file: $(yes_no $all_faster)"
echo "peak under twice the file size on every file, as measured: $(yes_no $all_small)"
echo "peak under twice the file size on every file, above the baseline: $(yes_no $all_small_above)"
