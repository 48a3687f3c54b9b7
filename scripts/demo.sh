#!/usr/bin/env bash
# End-to-end demo: installs what is missing, builds, makes a demo home with a
# SQLite store, starts the gateway simulator on a free loopback port, runs
# cmpp2sp against it, queues sample messages, has the simulator send a few
# inbound messages, and prints what was recorded.
#
#   bash scripts/demo.sh            window if a display is there, else headless
#   DEMO_HEADLESS=1 bash scripts/demo.sh
#   DEMO_SECONDS=30 bash scripts/demo.sh   how long the headless run lasts
#   DEMO_VERSION=3.0 bash scripts/demo.sh   both sides speak CMPP 3.0 (default 2.0)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

BUILD=${BUILD_DIR:-build}
if [ -z "${DEMO_NO_BUILD:-}" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target cmpp2sp ismg-sim
fi

DEMO="$ROOT/.demo"
SECONDS_TO_RUN=${DEMO_SECONDS:-20}
SP_ID=901234
SECRET=demo-secret
VERSION=${DEMO_VERSION:-2.0}
rm -rf "$DEMO"
mkdir -p "$DEMO"

# --- the gateway simulator, fed commands through a FIFO
mkfifo "$DEMO/sim.in"
"$BUILD"/tools/ismg-sim --port 0 --sp-id "$SP_ID" --secret "$SECRET" --version "$VERSION" \
  --report-delay-ms 1500 --mo-src 13900001111 --mo-dest 10660001 --mo-reverse-parts \
  <"$DEMO/sim.in" >"$DEMO/ismg-sim.log" 2>&1 &
SIM_PID=$!
exec 3>"$DEMO/sim.in"
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  echo quit >&3 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  sleep 0.3
  kill "$SIM_PID" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  PORT=$(awk '/^LISTEN/ {print $3; exit}' "$DEMO/ismg-sim.log")
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "${PORT:-}" ] || { echo "demo: the simulator did not start"; cat "$DEMO/ismg-sim.log"; exit 1; }
echo "== ismg-sim listening on 127.0.0.1:$PORT"

# --- demo home: settings and bad-word list (both GBK)
iconv -f UTF-8 -t GBK >"$DEMO/CMPP2.ini" <<INI
[Option]
Version=$VERSION
IP=127.0.0.1
Port=$PORT
SPCorpID=$SP_ID
Passwd=$SECRET
AdoConn=sqlite:CMPP2.db
BaseFetchFlag=1
LoopTime=500
DelayTime=20
CheckTime=10000
ClearInfoLineCount=1000
CanWriteLog=1
CanPackBadWord=1
JoinLongMO=1
LongMOTimeout=600
INI
printf '%s\r\n' "坏词" "badword" | iconv -f UTF-8 -t GBK >"$DEMO/BadWord.DB"

# --- cmpp2sp: the window when a display is there, headless otherwise
if [ -z "${DEMO_HEADLESS:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "== cmpp2sp window (it starts at once; close the window to end the demo)"
  WINDOW_ARGS=()
  [ -n "${DEMO_SECONDS:-}" ] && WINDOW_ARGS=(--exit-after "$DEMO_SECONDS")
  "$BUILD"/app/cmpp2sp --home "$DEMO" --start "${WINDOW_ARGS[@]}" >"$DEMO/cmpp2sp.out" 2>&1 &
  HEADLESS=0
else
  echo "== cmpp2sp --headless for ${SECONDS_TO_RUN}s"
  "$BUILD"/app/cmpp2sp --headless --home "$DEMO" --exit-after "$SECONDS_TO_RUN" >"$DEMO/cmpp2sp.out" 2>&1 &
  HEADLESS=1
fi
APP_PID=$!
# Headless, the program's own log lines; in the window they are on screen, so
# show what the gateway sees instead.
if [ "$HEADLESS" = 1 ]; then
  tail -n +1 -f "$DEMO/cmpp2sp.out" --pid "$APP_PID" &
else
  tail -n +1 -f "$DEMO/ismg-sim.log" --pid "$APP_PID" &
fi
TAIL_PID=$!

# --- wait for the login, then queue the sample messages as an application would
for _ in $(seq 1 150); do
  grep -q "^LOGIN ok" "$DEMO/ismg-sim.log" 2>/dev/null && break
  sleep 0.2
done
sqlite3 "$DEMO/CMPP2.db" <<'SQL'
.timeout 5000
INSERT INTO CMPP2_SendQueue (Service_Id, Src_Id, Dest_terminal_Id, Msg_Fmt, Registered_Delivery, Msg_Content)
VALUES ('DEMO', '10660001', '13800138000', 15, 1, '你好，这是一条GBK短信。'),
       ('DEMO', '10660001', '13800138001', 8, 1, 'UCS-2 短信：€ 欧元符号'),
       ('DEMO', '10660001', '13800138002', 0, 1, 'Plain ASCII message with a badword inside'),
       ('DEMO', '10660001', '13800138003', 15, 0, '含有坏词的短信会被屏蔽');
-- one long message in three segments sharing one LID
INSERT INTO CMPP2_SendQueue (LID, TP_udhi, Pk_total, Pk_number, Service_Id, Src_Id, Dest_terminal_Id, Msg_Fmt, Registered_Delivery, Msg_Content)
VALUES (42, 1, 3, 1, 'DEMO', '10660001', '13800138004', 8, 1, '长短信第一段：CMPP 2.0 把超过七十个汉字的短信拆成多段，'),
       (42, 1, 3, 2, 'DEMO', '10660001', '13800138004', 8, 1, '每段带一个六字节的用户数据头，手机按参考号把它们拼起来，'),
       (42, 1, 3, 3, 'DEMO', '10660001', '13800138004', 8, 1, '这是第三段，也是最后一段。');
SQL
echo "== queued 7 sample rows"

sleep 2
echo "mo 1 gbk 你好，SP！" >&3
echo "mo 1 ucs2 UCS-2 上行短信 €" >&3
echo "mo 1 ascii hello from a handset" >&3
# A long MO message of 146 characters: three GBK parts, sent last first; with
# JoinLongMO=1 they are stored as one row.
echo "molong 1 gbk $(printf '手机发来的长短信，%.0s' $(seq 1 16))完。" >&3

wait "$APP_PID" || true
APP_PID=""
kill "$TAIL_PID" 2>/dev/null || true

echo
echo "== summary read back from $DEMO/CMPP2.db"
sqlite3 -header -column "$DEMO/CMPP2.db" <<'SQL'
SELECT ID, Dest_terminal_Id AS dest, Msg_Fmt AS fmt, TP_udhi AS udhi, MT_SequenceID AS seq, Msg_Id, Stat, Msg_Content
FROM CMPP2_Submit ORDER BY ID;
SELECT MT_SequenceID AS seq, ErrorCode, ErrorInfo FROM CMPP2_Submit_Error;
SELECT Src_terminal_Id AS src, Msg_Fmt AS fmt, Msg_Length AS len, Msg_Content FROM CMPP2_Deliver ORDER BY ID;
SELECT Src_terminal_Id AS src, MT_Msg_Id, Stat FROM CMPP2_Report ORDER BY ID;
SQL
echo stats >&3; sleep 0.3
echo
grep '^STATS' "$DEMO/ismg-sim.log" | tail -n 1 || true
