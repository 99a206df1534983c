#!/usr/bin/env bash
# Signing benchmark: our bench/sign driver beside `pdfsig -add-signature` on the same files and
# the same key. Prints wall time and peak resident memory of each program per file, and the ratios.
#
#   bench/sign_pdf.sh [runs]      (default 5 runs per program and file; the median is shown)
#
# The key, certificates and NSS database are made here, in a temporary folder, and removed after.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

for tool in pdfsig certutil pk12util openssl python3 qpdf /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake --preset default >/dev/null
cmake --build --preset default --target bench_sign >/dev/null
sign=build/default/bench/sign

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
python3 bench/make_pdf.py --size-mb 1 "$work/1mb.pdf"
python3 bench/make_pdf.py --size-mb 50 "$work/50mb.pdf"
python3 bench/make_pdf.py --pages 5000 "$work/pages-plain.pdf"
# As a modern producer writes it: objects in compressed object streams, a cross-reference stream.
qpdf --object-streams=generate "$work/pages-plain.pdf" "$work/5000pages.pdf"

# ---- measuring ----------------------------------------------------------------------------------
# One run under /usr/bin/time -v: prints "seconds peak_kib".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$work/stderr.log" ||
    { cat "$work/stderr.log" >&2; exit 1; }
  local wall rss
  wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$log")
  # m:ss.cc or h:mm:ss -> seconds
  awk -v t="$wall" -v r="$rss" 'BEGIN { n = split(t, p, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f %d\n", s, r }'
}

# Median of the first column over $runs runs, with the largest peak seen.
median_of() {
  local results=()
  for ((i = 0; i < runs; i++)); do results+=("$("$@")"); done
  printf '%s\n' "${results[@]}" | sort -n | awk -v n="$runs" '
    { t[NR] = $1; if ($2 > m) m = $2 } END { printf "%s %d\n", t[int((n + 1) / 2)], m }'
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

/usr/bin/time -v true 2>&1 | grep -q "Maximum resident" ||
  { echo "/usr/bin/time -v gives no peak memory" >&2; exit 1; }

echo "Signing benchmark: median wall time of $runs runs, peak resident memory (RSS)"
printf '%-14s %9s | %10s %10s %7s | %10s %10s %9s %9s\n' file size "ours" "pdfsig" "t ratio" \
  "ours RSS" "pdfsig RSS" "ours/size" "RSS ratio"
all_faster=1
all_small=1
for name in 1mb 50mb 5000pages; do
  in="$work/$name.pdf"
  bytes=$(stat -c %s "$in")
  ours=$(median_of measure "$sign" --p12 "$work/signer.p12" --password bench "$in" "$work/$name-ours.pdf")
  theirs=$(median_of measure pdfsig -add-signature -nssdir "sql:$work/nss" -nick "Bench Signer" \
    -reason Benchmark -new-signature-field-name Bench "$in" "$work/$name-pdfsig.pdf")
  verify "$work/$name-ours.pdf"
  verify "$work/$name-pdfsig.pdf"
  read -r t_ours rss_ours <<<"$ours"
  read -r t_theirs rss_theirs <<<"$theirs"
  awk -v f="$name" -v b="$bytes" -v to="$t_ours" -v tt="$t_theirs" -v ro="$rss_ours" \
    -v rt="$rss_theirs" 'BEGIN {
      printf "%-14s %7.1fMB | %9.3fs %9.3fs %7.2f | %8.1fMB %8.1fMB %9.2f %9.2f\n",
        f, b / 1048576, to, tt, to / tt, ro / 1024, rt / 1024, ro * 1024 / b, ro / rt }'
  awk -v to="$t_ours" -v tt="$t_theirs" 'BEGIN { exit !(to < tt) }' || all_faster=0
  awk -v ro="$rss_ours" -v b="$bytes" 'BEGIN { exit !(ro * 1024 < 2 * b) }' || all_small=0
done
echo "t ratio = our time / pdfsig's (below 1: faster); ours/size = our peak RSS / file size;"
echo "RSS ratio = our peak RSS / pdfsig's. Both outputs of every file were checked with pdfsig."
[[ $all_faster == 1 ]] && echo "faster than pdfsig on every file: yes" ||
  echo "faster than pdfsig on every file: NO"
[[ $all_small == 1 ]] && echo "peak memory under twice the file size on every file: yes" ||
  echo "peak memory under twice the file size on every file: NO"
