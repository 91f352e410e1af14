# Second stage of the lab guest, PID 1 in the shared root (run by the static
# busybox, started by the initramfs init). Loads the drivers that udev would
# load on a normal system, runs the lab tests as root, leaves their exit
# status in the run folder and powers the guest off.

busybox=${LAB_BUSYBOX:-/bin/busybox}
export PATH=${LAB_PATH:+$LAB_PATH:}/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root TMPDIR=/run/tmp
unset LANG LC_ALL
export GTEST_COLOR=no

"$busybox" hostname brisolt-lab
ip link set lo up
# The kernel loads a protocol's module when a socket first asks for it.
if [ -n "${LAB_MODPROBE:-}" ]; then
  echo "$LAB_MODPROBE" > /proc/sys/kernel/modprobe
fi

# The drivers of the machine's devices (kvaser_pci drives the emulated CAN
# controller cards, can0 and can1; modprobe brings can-dev and sja1000).
for module in $LAB_DRIVERS; do
  modprobe "$module" || echo "brisolt-lab: cannot load $module"
done

# The control port appears once virtio_console has bound it.
i=0
while [ $i -lt 100 ]; do
  for port in /sys/class/virtio-ports/*; do
    [ "$(cat "$port/name" 2>/dev/null)" = "$BRISOLT_LAB_CONTROL" ] && [ -c "/dev/${port##*/}" ] && break 2
  done
  i=$((i + 1))
  "$busybox" usleep 100000
done

echo "brisolt-lab: guest ready (kernel $(uname -r), guest uptime $(cut -d' ' -f1 /proc/uptime) s)"
cd "$LAB_WORK_DIR" || exit 1
set -- --gtest_output="xml:$LAB_WORK_DIR/lab_tests.xml"
[ -n "$LAB_TEST_FILTER" ] && set -- "$@" --gtest_filter="$LAB_TEST_FILTER"
# shellcheck disable=SC2086 # one word per argument
set -- "$@" $LAB_TEST_ARGS
# The tests the run is to run, for a run after one that ended early.
"$LAB_TESTS" --gtest_list_tests ${LAB_TEST_FILTER:+--gtest_filter="$LAB_TEST_FILTER"} > "$LAB_WORK_DIR/lab_tests.list" 2>&1
"$LAB_TESTS" "$@" 2>&1
status=$?
echo "$status" > "$LAB_WORK_DIR/guest_status"
echo "brisolt-lab: guest tests finished with status $status"
cd /
sync
umount "$LAB_WORK_DIR"
"$busybox" poweroff -f
"$busybox" sleep 60
