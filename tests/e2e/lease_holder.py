#!/usr/bin/env python3
"""Holds a read lease on a file, as an NFS server's delegation or Samba's
oplock does, and gives it up whenever the kernel asks (a writer opened the
file), taking it again once that writer has written and closed the file.

    lease_holder.py PATH

Prints "holding" once the first lease is held, and on SIGTERM "breaks N":
how many times a writer's open broke the lease; then it ends. Needs to own
the file (or CAP_LEASE) and a file system that grants leases.
"""

import fcntl
import os
import signal
import sys
import time


def main():
    path = sys.argv[1]
    # The kernel signals a lease break with SIGIO; both it and the end are
    # taken here by sigwait.
    signals = {signal.SIGIO, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    fd = os.open(path, os.O_RDONLY)
    breaks = 0

    def stopped():
        return signal.SIGTERM in signal.sigpending()

    def take_lease():
        """Takes the lease as soon as no writer has the file open."""
        while not stopped():
            try:
                fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
                return True
            except BlockingIOError:
                time.sleep(0.001)  # a writer has the file open
        return False

    take_lease()
    print("holding", flush=True)
    while signal.sigwait(signals) == signal.SIGIO:
        breaks += 1
        written = os.fstat(fd).st_mtime_ns
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        # Taken again once the writer has been at the file, as a client that
        # opens it again would: not in the moment between its open's
        # failure and its next try.
        while os.fstat(fd).st_mtime_ns == written and not stopped():
            time.sleep(0.001)
        if not take_lease():
            break
    print(f"breaks {breaks}", flush=True)


if __name__ == "__main__":
    main()
