#!/usr/bin/env bash
# The main job against a sample exchange: builds the Linux program, starts an
# FTP exchange with generated call-data files on 127.0.0.2:21, configures a copy
# of the program for it with /config, then runs mode a with one directive:
# listing, transfers, conversion, deletion on the exchange, day files, upload.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh linux >/dev/null

address=${VK_DEMO_ADDRESS:-127.0.0.2}
demo=$(mktemp -d /tmp/vk4820-demo.XXXXXX)
mkdir -p "$demo/bin" "$demo/calls"
/usr/bin/python3 -c "import sys; sys.path.insert(0, 'tools'); import sample_exchange as s; s.make_root('$demo/exchange', files=3, records=200)"
/usr/bin/python3 tools/sample_exchange.py "$address" --root "$demo/exchange" >"$demo/exchange.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
/usr/bin/python3 - "$address" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection((sys.argv[1], 21), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit("the sample exchange did not start")
PY

echo "### The exchange holds:"
ls -l "$demo/exchange/var/virsdata"
echo
echo "### Configuring $demo/bin/vk4820 for $address (user vk)"
cp build/vk4820 "$demo/bin/vk4820"
"$demo/bin/vk4820" /config "$address" vk secret
echo
echo "### Taking the call data (mode a) and sending one directive"
"$demo/bin/vk4820" /a="$demo/calls" /s=2345678:3
echo "### Day files in $demo/calls:"
ls -l "$demo/calls"
first=$(ls "$demo/calls"/*.txt | head -n 1)
echo "### First lines of $(basename "$first"):"
head -n 3 "$first"
echo "### Left on the exchange: $(ls "$demo/exchange/var/virsdata" | wc -l) call-data files; directive packages: $(ls "$demo/exchange/var/virstask")"
