#!/usr/bin/env bash
# The main job: builds ukeyhost with the software token and log library beside
# it, then asks the host what a bank page asks, through ukeyctl, which shows
# every request (">") and reply ("<"); a long result arrives in packages and
# is shown joined ("=").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/deps.sh
cmake -S "$ROOT" -B "$ROOT/build" -DUKEY_LIB_DIR="$ROOT/build/lib/"
cmake --build "$ROOT/build" -j "$(nproc)" --target ukeyhost ukeyctl qelm_api ktlog

CTL="$ROOT/build/tools/ukeyctl/ukeyctl"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# Only the stand-ins read these: where the log lines and the token's files go.
export KTLOG_FILE="$WORK/ktlog.log" KTTOKEN_STATE_DIR="$WORK/token"

# Shows a ukeyctl run on stderr and hands its "Resp" texts on, one a line.
resp() { python3 -c 'import sys, json
for line in sys.stdin:
    sys.stderr.write(line)
    if line.startswith("< "): print(json.loads(line[2:])["Resp"])'; }

echo "== the token and the host"
"$CTL" GetVersion isExtensionOK GetMediaID GetDriverVersion GMGetCertDN GetPublicKeyNum GetCSPInfo \
  '{"CmdType":"GMGetPublicKey","ReadType":"1"}'

echo
echo "== a 2.5 MB file signed, its content fetched in packages"
python3 -c 'import sys
with open(sys.argv[1], "w") as f:
    for i in range(86300): f.write("clause %05d of the contract\n" % i)' "$WORK/contract.txt"
FILE_TOKEN=$("$CTL" "{\"CmdType\":\"NSFileToTokenExt\",\"path\":\"$WORK/contract.txt\"}" | resp)
P7_TOKEN=$("$CTL" "{\"CmdType\":\"GMUsbKeySignFileExt\",\"SignerDN\":\"\",\"HashName\":\"SM3\",\"xmlMsg\":\"<T>contract</T>\",\"keyMsg\":\"sign the contract\",\"chooseFileToken\":\"$FILE_TOKEN\"}" | resp)
"$CTL" "{\"CmdType\":\"GetSignFileContent\",\"FileToken\":\"$P7_TOKEN\",\"MaxLength\":\"4000000\",\"FileOffset\":\"0\"}" \
  | cut -c1-200

echo
echo "== the host's last log lines"
tail -n 4 "$KTLOG_FILE"
