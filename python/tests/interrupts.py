"""Ctrl-C sent when a call into the library is at work, not after a fixed time.

Imported by the scripts that the tests run in a process of their own. The
signal goes to the main thread, the one whose calls Ctrl-C stops.
"""

import errno
import os
import signal
import threading
import time

_POLL = 0.001  # between looks at what the call is doing


def _ctrl_c():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


def when_busy(calling, cpu_seconds=0.05):
    """Ctrl-C once `calling` (an Event) is set and the process has since spent
    `cpu_seconds` of processor time: the library stepping, on any machine."""
    def watch():
        calling.wait()
        begin = time.process_time()
        while time.process_time() - begin < cpu_seconds:
            time.sleep(_POLL)
        _ctrl_c()
    threading.Thread(target=watch, daemon=True).start()


def when_reading(fifo):
    """Ctrl-C once a reader holds `fifo` open and waits for its data, which never
    comes: the write end is held open, silent, for the rest of the process."""
    def watch():
        while True:
            try:
                os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
                time.sleep(_POLL)
        _ctrl_c()
    threading.Thread(target=watch, daemon=True).start()
