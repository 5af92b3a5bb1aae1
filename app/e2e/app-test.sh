#!/usr/bin/env bash
# End to end: the real halvex-vpn-app under Xvfb with a real X tray (trayer)
# and a real notification daemon (dunst, on a session bus of its own, recorded
# with dbus-monitor), driven with xdotool, against the real agent in the
# sandbox world. The tray icon appears; a click drops the panel; "Conectar"
# connects (the panel shows the connected state and the icon changes); the
# chooser switches location. The gateway blocked while connected: the panel
# says "Reconectando…" (amber), the tray icon turns amber, one notification;
# "Cancelar" in the panel, and in a second run in the tray menu, ends it and
# traffic leaves directly only then. "Permitir rede local" in the tray menu
# switches local network sharing on. Lock-down on and a failed connect: the
# banner, whose "Desconectar" releases the block. The agent killed under
# lock-down while connected: one notification, the banner stays, the menu's
# lock-down entry is not shown off. A second start shows the first copy's
# window and exits 0; "Sair" ends the app. Each step leaves a screenshot in
# SHOT_DIR.
#
#   app-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM APP_PROGRAM SHOT_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../sandbox/e2e/lib.sh
. "$here/../../sandbox/e2e/lib.sh"

for t in Xvfb trayer xdotool xwininfo xwd import dunst dbus-daemon dbus-monitor dbus-send; do
  command -v "$t" >/dev/null 2>&1 || e2e_skip "missing tool: $t (scripts/install-deps.sh installs it)"
done
if [ -z "${3:-}" ] || [ ! -x "$3" ] || [ -z "${4:-}" ]; then
  echo "usage: $(basename "$0") AGENT_PROGRAM CONTROLPLANE_PROGRAM APP_PROGRAM SHOT_DIR" >&2
  exit 2
fi
app_bin=$(realpath "$3")
shots=$4
probe=$here/probe.py
e2e_init "$1" "$2"

x=$(mktemp -d)
xvfb_pid= trayer_pid= app_pid= bus_pid= dunst_pid= monitor_pid= pinger_pid=
app_cleanup() {
  local p
  for p in $app_pid $pinger_pid $monitor_pid $dunst_pid $trayer_pid $bus_pid $xvfb_pid; do kill "$p" 2>/dev/null; done
  for p in $app_pid $pinger_pid $monitor_pid $dunst_pid $trayer_pid $bus_pid $xvfb_pid; do wait "$p" 2>/dev/null; done
  if [ $failures -ne 0 ] && [ -s "$x/app.log" ]; then
    echo "--- app log (last lines)"
    tail -n 20 "$x/app.log"
  fi
  rm -rf "$x"
}
trap 'rc=$?; app_cleanup; (exit $rc); e2e_finish' EXIT

rm -rf "$shots"
mkdir -p "$shots"
shot() { import -window root "PNG24:$shots/$1.png" && echo "     picture: $shots/$1.png"; }
# A window's pixels, for probe.py.
dump() { xwd -silent -id "$1" >"$x/$2.xwd"; }
# "X Y W H" of a window on the screen.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }'
}
click() { xdotool mousemove --sync "$1" "$2" click 1; }

# ---------------------------------------------------------------- the desktop
exec 3>"$x/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$x/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
must "Xvfb starts" poll 10 test -s "$x/display"
export DISPLAY=:$(cat "$x/display")
trayer --edge top --align right --widthtype request --height 28 --SetDockType true >"$x/trayer.log" 2>&1 &
trayer_pid=$!
tray_ready() { xwininfo -root -tree | grep '("panel" "trayer")' >/dev/null; }
must "trayer runs as the X tray" poll 10 tray_ready

# ---------------------------------------------------------------- the notification daemon
# A session bus of its own, dunst showing what arrives and dbus-monitor
# writing down every Notify call.
dbus-daemon --session --nofork --print-address=5 5>"$x/bus" >"$x/dbus.log" 2>&1 &
bus_pid=$!
must "a session bus starts" poll 10 test -s "$x/bus"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$x/bus")
export DBUS_SESSION_BUS_ADDRESS
# Shown at the bottom left, away from the tray and the panel under it.
printf '[global]\n    origin = bottom-left\n    offset = 10x10\n    width = 320\n' >"$x/dunstrc"
dunst -config "$x/dunstrc" >"$x/dunst.log" 2>&1 &
dunst_pid=$!
notifier_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'
}
must "dunst serves the desktop's notifications" poll 10 notifier_up
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$x/notify.log" 2>&1 &
monitor_pid=$!
must "dbus-monitor records" poll 10 test -s "$x/notify.log"
# Notify calls so far, and those whose summary is $1.
notices() { grep -c 'member=Notify' "$x/notify.log"; }
told() { grep -A 4 'member=Notify' "$x/notify.log" | grep -cxF "   string \"$1\""; }

# ---------------------------------------------------------------- the agent, installed
must "the agent starts and answers on its socket" agent_start
# Installed at the app's version and running from its place: no setup card.
"$agent_bin" version >"$HALVEX_SUPPORT_DIR/VERSION"
bundle=$(dirname "$(dirname "$app_bin")")
mkdir -m 700 "$x/run"
app_env=(env HALVEX_SOCKET="$HALVEX_SOCKET" HALVEX_SUPPORT_DIR="$HALVEX_SUPPORT_DIR" HALVEX_APP_PATH="$bundle"
  XDG_RUNTIME_DIR="$x/run" QT_QPA_PLATFORM=xcb "$app_bin")
app_start() { "${app_env[@]}" "$@" >>"$x/app.log" 2>&1 </dev/null; }

# ---------------------------------------------------------------- tray icon
app_start --background &
app_pid=$!
# The icon: the app's small window embedded in the tray's panel.
icon_line() { xwininfo -root -tree | grep '("halvex-vpn-app" ' | grep -E ' [0-9]{1,2}x[0-9]{1,2}\+' | head -n 1; }
has_icon() { [ -n "$(icon_line)" ]; }
must "the tray icon appears" poll 15 has_icon
icon=$(icon_line | awk '{ print $1 }')
read -r ix iy iw ih <<<"$(geometry "$icon")"
check "the icon sits in the tray at the top right" test "$iy" -lt 30 -a "$ix" -gt 900
panel_visible() { xdotool search --onlyvisible --classname halvex-vpn-app 2>/dev/null | while read -r w; do
  read -r _ _ ww _ <<<"$(geometry "$w")"
  [ "$ww" = 320 ] && echo "$w"
done | head -n 1; }
check "started in the background: no window, no panel" test -z "$(panel_visible)"
dump "$icon" icon-before
shot 01-tray

# ---------------------------------------------------------------- the panel drops down
click $((ix + iw / 2)) $((iy + ih / 2))
panel_shown() { [ -n "$(panel_visible)" ]; }
must "a click on the icon drops the 320-wide panel" poll 10 panel_shown
panel=$(panel_visible)
read -r px py pw ph <<<"$(geometry "$panel")"
check "the panel hangs just under the icon, inside the screen" \
  test "$py" -ge $((iy + ih)) -a "$py" -lt $((iy + ih + 20)) -a $((px + pw)) -le 1024
# The indicator's dot, found by its colour between the header and the chooser.
dot_is() {
  dump "$panel" panel
  local b dx dy dw dh
  b=$("$probe" box "$x/panel.xwd" "$1" 3 0 45 "$pw" 140) || return 1
  read -r dx dy dw dh <<<"$b"
  [ "$dw" -ge 20 ] && [ "$("$probe" pixel "$x/panel.xwd" $((dx + dw / 2)) $((dy + dh / 2)))" = "$1" ]
}
muted=8aa39a primary=10b981 primary_strong=059669 highlight=bef264
must "the panel shows the agent's idle state (muted dot)" poll 10 dot_is $muted
shot 02-panel


# ---------------------------------------------------------------- Conectar
dump "$panel" panel
button=$("$probe" box "$x/panel.xwd" $primary_strong 3)
must "the panel has the green Conectar button" test -n "$button"
read -r bx by bw bh <<<"$button"
check "the button spans the panel less its padding ($bw)" test "$bw" -ge 286 -a "$bw" -le 288
click $((px + bx + bw / 2)) $((py + by + bh / 2))
connecting() { dot_is $highlight || dot_is $primary; }
check "the click shows Conectando… at once (or already Conectado)" poll 10 connecting
s=$("$ctl" wait "$HALVEX_SOCKET" --state CONNECTED --timeout 45)
must "the agent connected" eq "$(field state "$s")" CONNECTED
check "the panel shows Conectado (dot in primary)" poll 10 dot_is $primary
icon_changed() { dump "$icon" icon-after && ! cmp -s "$x/icon-before.xwd" "$x/icon-after.xwd"; }
check "the tray icon turned into the checkmark shield" poll 10 icon_changed
check "the connected icon is filled with the accent colour" "$probe" box "$x/icon-after.xwd" $primary 12
shot 03-connected

# ---------------------------------------------------------------- location chooser
# The chooser sits 16 points above the action button.
click $((px + pw / 2)) $((py + by - 16 - 12))
# Its list: a window of the app's besides the icon and the panel.
chooser_list() { xdotool search --onlyvisible --classname halvex-vpn-app 2>/dev/null | grep -vx -e "$panel" -e "$icon" |
  while read -r w; do
    read -r _ _ ww wh <<<"$(geometry "$w")"
    [ "$ww" -ge 200 ] && [ "$wh" -ge 60 ] && echo "$w"
  done | head -n 1; }
list_shown() { [ -n "$(chooser_list)" ]; }
must "a click on the chooser opens its list" poll 5 list_shown
list=$(chooser_list)
read -r lx ly lw lh <<<"$(geometry "$list")"
shot 04-chooser
# The agent lists BR, US, DE: the second row is New York.
click $((lx + lw / 2)) $((ly + lh * 3 / 6))
in_us() { s=$("$ctl" send "$HALVEX_SOCKET" '{"type":"GET_STATUS"}' --timeout 5) &&
  [ "$(field location "$s")" = US ] && [ "$(field state "$s")" = CONNECTED ] && [ "$(field city "$s")" = "New York" ]; }
check "choosing New York moves the connection to US" poll 45 in_us
check "the panel shows Conectado again" poll 10 dot_is $primary
shot 05-location

# ---------------------------------------------------------------- a repair, and its way out
# The gateway unreachable (its UDP port and its TCP relay dropped by the ISP)
# while pings keep the tunnel busy, so the agent finds out within seconds.
warning=f59e0b danger=f87171
gateway_block() { world block-udp "$HX_GW_PORT" && world block-tcp "$HX_GW_TCP_PORT"; }
gateway_unblock() { world unblock-udp "$HX_GW_PORT" && world unblock-tcp "$HX_GW_TCP_PORT"; }
pings() {
  cx ping -q -i 0.5 -w 60 "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
  pinger_pid=$!
}
pings_end() {
  [ -n "$pinger_pid" ] && kill "$pinger_pid" 2>/dev/null && wait "$pinger_pid" 2>/dev/null
  pinger_pid=
}
state_is() { s=$(status) && [ "$(field state "$s")" = "$1" ]; }
repairing() { s=$(status) && [ "$(field state "$s")" = CONNECTING ] && field reconnectingSince "$s" >/dev/null; }
direct() { [ "$(echo_address)" = "$HX_ISP_PUBLIC_ADDR" ]; }
icon_has() { dump "$icon" icon-now && "$probe" box "$x/icon-now.xwd" "$1" 12 >/dev/null; }
told_once() { [ "$(told "$1")" = 1 ]; }
# Seconds since $1 (date +%s%N), with a tenth.
since() { local ms=$((($(date +%s%N) - $1) / 1000000)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
action_click() { click $((px + bx + bw / 2)) $((py + by + bh / 2)); }

n0=$(notices)
must "the gateway is cut off" gateway_block
pings
must "the agent repairs the tunnel (reconnectingSince)" poll 45 repairing
check "the panel shows Reconectando… (amber dot)" poll 10 dot_is $warning
check "the tray icon turns amber" poll 10 icon_has $warning
check "one notification: the drop" poll 10 told_once "A conexão VPN caiu"
check "meanwhile nothing leaves outside the tunnel" eval '! direct'
shot 06-reconnecting
# Cancelar sits where Desconectar was.
t0=$(date +%s%N)
action_click
check "Cancelar in the panel: READY" poll 10 state_is READY
echo "     READY $(since "$t0") s after the click"
check "the panel shows the idle state (muted dot)" poll 10 dot_is $muted
check "traffic leaves directly only now" poll 5 direct
check "the repair was told once" eq "$(($(notices) - n0))" 1
pings_end
shot 07-cancelled

# The same from the tray menu: its first entry, under the status line.
must "the gateway is back" gateway_unblock
action_click
s=$("$ctl" wait "$HALVEX_SOCKET" --state CONNECTED --timeout 45)
must "Conectar connects again" eq "$(field state "$s")" CONNECTED
must "the gateway is cut off again" gateway_block
pings
must "the agent repairs the tunnel again" poll 45 repairing
check "the panel shows Reconectando… again" poll 10 dot_is $warning
click 500 600
check "a click elsewhere hides the panel" poll 5 eval '! panel_shown'
xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 3
tray_menu() { xdotool search --onlyvisible --classname halvex-vpn-app 2>/dev/null | grep -vx -e "$icon" |
  while read -r w; do
    read -r _ _ mw mh <<<"$(geometry "$w")"
    [ "$mw" -ge 120 ] && [ "$mh" -ge 80 ] && [ "$mw" != 320 ] && echo "$w"
  done | head -n 1; }
menu_open() { [ -n "$(tray_menu)" ]; }
must "a right click on the icon opens its menu" poll 5 menu_open
shot 08-menu-reconnecting
# The status line is not an entry: the first key lands on the main action.
xdotool key --clearmodifiers Down Return
check "Cancelar in the tray menu: READY" poll 10 state_is READY
check "traffic leaves directly only then" poll 5 direct
pings_end

# ---------------------------------------------------------------- local network sharing from the menu
# Its entry is the last before Sair; the menu reads the settings as it opens.
xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 3
must "the tray menu opens again" poll 5 menu_open
sleep 1
shot 08b-menu-lan
xdotool key --clearmodifiers Up Up Return
lan_is() { [ "$(field lan "$(req '{"type":"GET_SETTINGS"}' 5)")" = "$1" ]; }
check "Permitir rede local in the tray menu switches local network sharing on" poll 10 lan_is true
check "... the menu closes" poll 5 eval '! menu_open'
must "local network sharing is switched off again" matches "$(req '{"type":"SET_SETTINGS","lan":false}' 10)" '"lan":false'

# ---------------------------------------------------------------- lock-down in sight
must "lock-down is switched on" matches "$(req '{"type":"SET_SETTINGS","lockdown":true}' 10)" '"lockdown":true'
click $((ix + iw / 2)) $((iy + ih / 2))
must "the panel drops down again" poll 10 panel_shown
panel=$(panel_visible)
read -r px py pw ph <<<"$(geometry "$panel")"
action_click
failed_blocking() { s=$(status) && [ "$(field state "$s")" = ERROR ] && [ "$(field blocking "$s")" = true ]; }
must "with the gateway cut off the connect fails, the block standing" poll 45 failed_blocking
check "the block holds: nothing leaves" eval '! direct'
check "the panel shows the failure (danger dot)" poll 10 dot_is $danger
# The banner: an amber-edged box under the action button, its Desconectar
# filled with the surface colour.
banner_box() { dump "$panel" panel && "$probe" box "$x/panel.xwd" $warning 3 0 $((by + bh)) "$pw" "$ph"; }
banner_shown() { [ -n "$(banner_box)" ]; }
check "the panel shows the lock-down banner" poll 10 banner_shown
shot 09-banner
if banner=$(banner_box); then
  read -r nx ny nw nh <<<"$banner"
  release=$("$probe" box "$x/panel.xwd" 12201b 1 $((nx + 4)) $((ny + 4)) $((nx + nw - 4)) $((ny + nh - 4)))
  check "the banner has its Desconectar" test -n "$release"
  if [ -n "$release" ]; then
    read -r rx ry rw rh <<<"$release"
    click $((px + rx + rw / 2)) $((py + ry + rh / 2))
    released() { s=$(status) && [ "$(field state "$s")" = READY ] && ! field blocking "$s" >/dev/null; }
    check "Desconectar releases the block" poll 10 released
    check "a fetch works again" poll 5 direct
    check "the banner goes" poll 10 eval '! banner_shown'
    shot 10-released
  fi
fi

# ---------------------------------------------------------------- the service stops under a tunnel
must "the gateway is back" gateway_unblock
action_click
s=$("$ctl" wait "$HALVEX_SOCKET" --state CONNECTED --timeout 45)
must "connected under lock-down" eq "$(field state "$s")" CONNECTED
n0=$(notices)
agent_kill
check "one notification: the service stopped" poll 10 told_once "Proteção VPN interrompida: o serviço parou"
check "the panel shows the service stopped (danger dot)" poll 10 dot_is $danger
check "the panel shows the block still standing" poll 10 banner_shown
check "the block holds without the agent" eval '! direct'
shot 11-service-stopped
sleep 3
check "told once, whatever the polls since" eq "$(($(notices) - n0))" 1
click 500 600
check "a click elsewhere hides the panel" poll 5 eval '! panel_shown'
xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 3
must "the tray menu opens" poll 5 menu_open
# The menu asks the agent for its settings as it opens; without an answer
# the entry must not read off (looked at in the picture).
sleep 1
shot 12-menu-service-stopped
read -r mx _ mw _ <<<"$(geometry "$(tray_menu)")"
check "the menu, widened by what it could not read, stays on the screen" test $((mx + mw)) -le 1024
xdotool key --clearmodifiers Escape
check "the menu closes" poll 5 eval '! menu_open'
click $((ix + iw / 2)) $((iy + ih / 2))
must "the panel drops down again" poll 10 panel_shown
panel=$(panel_visible)

# ---------------------------------------------------------------- second start
window_visible() { xdotool search --onlyvisible --name '^Halvex VPN$' 2>/dev/null | head -n 1; }
# A click outside closes the drop-down first.
click 500 600
check "a click elsewhere hides the panel" poll 5 eval '! panel_shown'
timeout 30 "${app_env[@]}" >>"$x/app.log" 2>&1 </dev/null
second_rc=$?
check "a second start exits 0" eq "$second_rc" 0
window_shown() { [ -n "$(window_visible)" ]; }
check "the running copy shows its window" poll 10 window_shown
check "the first copy still runs" alive "$app_pid"
win=$(window_visible)
shot 13-window

# ---------------------------------------------------------------- the tray's menu
read -r wx wy ww wh <<<"$(geometry "$win")"
check "the window is 320 wide" eq "$ww" 320
dump "$win" window
links=$("$probe" runs "$x/window.xwd" $primary $((wh - 40)) $((wh - 4)))
check "the footer shows two links" eq "$(wc -w <<<"$links")" 2
# A right click on the icon opens the menu (Abrir, the three settings, Sair),
# not the panel; its last entry, Sair, ends the app.
xdotool mousemove --sync $((ix + iw / 2)) $((iy + ih / 2)) click 3
menu_window() { xdotool search --onlyvisible --classname halvex-vpn-app 2>/dev/null | grep -vx -e "$win" -e "$icon" |
  while read -r w; do
    read -r _ _ mw mh <<<"$(geometry "$w")"
    [ "$mw" -ge 120 ] && [ "$mh" -ge 80 ] && [ "$mw" != 320 ] && echo "$w"
  done | head -n 1; }
menu_shown() { [ -n "$(menu_window)" ]; }
check "a right click on the icon opens its menu" poll 5 menu_shown
# Besides the window, no 320-wide panel of the app is shown.
dropped() { xdotool search --onlyvisible --classname halvex-vpn-app 2>/dev/null | grep -vx "$win" | while read -r w; do
  read -r _ _ dw _ <<<"$(geometry "$w")"
  [ "$dw" = 320 ] && echo "$w"
done | head -n 1; }
check "the right click does not drop the panel" test -z "$(dropped)"
shot 14-menu
menu=$(menu_window)
read -r mx my mw mh <<<"$(geometry "$menu")"
click $((mx + mw / 2)) $((my + mh - 12))
gone() { ! alive "$app_pid"; }
check "Sair in the menu ends the app" poll 10 gone
if gone; then
  wait "$app_pid"
  check "the app exits with status 0" eq "$?" 0
  app_pid=
fi
shot 15-after-sair
echo "pictures in $shots"
