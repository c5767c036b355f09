#!/bin/sh
# The connect done by hand, for comparison with the client's bring-up: start wireguard-go, wait
# for its socket, configure it, set the address and MTU, add the host and default routes.
# Arguments: private key (hex), peer public key (hex), endpoint ip, veth interface.
# Prints the milliseconds from the start to the last route. Run as root in the client namespace.
set -e
priv=$1 peer=$2 ep=$3 veth=$4
rm -f /var/run/wireguard/velmorant.sock
t0=$(date +%s%N)
/usr/bin/wireguard-go -f velmorant >/dev/null 2>&1 &
pid=$!
while [ ! -S /var/run/wireguard/velmorant.sock ]; do :; done
until printf 'set=1\nprivate_key=%s\nreplace_peers=true\npublic_key=%s\nendpoint=%s:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n\n' \
    "$priv" "$peer" "$ep" | socat -t 2 - UNIX-CONNECT:/var/run/wireguard/velmorant.sock 2>/dev/null | grep -q errno=0; do :; done
ip addr add 10.66.0.2/24 dev velmorant
ip link set velmorant mtu 1400 up
ip route add "$ep/32" dev "$veth"
ip route add 0.0.0.0/1 dev velmorant
ip route add 128.0.0.0/1 dev velmorant
t1=$(date +%s%N)
kill -9 $pid; wait $pid 2>/dev/null || true
ip route del "$ep/32" dev "$veth" 2>/dev/null || true
rm -f /var/run/wireguard/velmorant.sock
echo $(( (t1 - t0) / 1000 ))  # microseconds
