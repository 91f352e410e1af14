"""The lab runner: boots a throw-away Linux guest under qemu, runs the lab
tests inside it and serves the guest from the host side while they run.

machine.py describes each guest machine as data; run.py boots one of them.
The other modules are the parts the run is made of: kernel.py (kernel and
module load order), initramfs.py, qmp.py (qemu's monitor), usb_serial.py
(the host side of the emulated USB serial adapter), control.py (the guest
tests' line commands) and console.py (the guest console as it grows).
"""
