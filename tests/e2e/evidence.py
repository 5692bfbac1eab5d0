"""The evidence file a case gives the program: a file (its bytes, or with eat-fill a
text repeated while it is written), a directory, a sparse file of a given size, a FIFO
fed endlessly, or nothing."""

import os
import threading
import time

from casefile import CaseError, decode_escapes
from expand import repeated_chunks

EAT_MODES = ("file", "missing", "directory", "sparse", "fifo")


def parse_eat_mode(value):
    """(mode, argument) of an 'eat:' header value such as 'sparse 1073741825'."""
    mode, _, arg = value.partition(" ")
    if mode not in EAT_MODES:
        raise CaseError(f"eat: {mode!r} is not {', '.join(EAT_MODES)}")
    if mode == "sparse":
        if not arg.strip().isdigit():
            raise CaseError("eat: sparse needs a size in bytes")
    elif arg:
        raise CaseError(f"eat: {mode} takes no argument")
    return mode, arg.strip()


def write_filled(path, content, fill):
    """content with "{fill}" standing for TEXT repeated COUNT times (fill is 'COUNT TEXT'),
    written piece by piece."""
    words = fill.split(maxsplit=1)
    if len(words) != 2 or not words[0].isdigit():
        raise CaseError("eat-fill: expected 'COUNT TEXT'")
    before, sep, after = content.partition(b"{fill}")
    if not sep:
        raise CaseError("eat-fill, but no {fill} in the eat section")
    unit = decode_escapes(words[1].encode())
    with open(path, "wb") as f:
        f.write(before)
        for piece in repeated_chunks(unit, int(words[0]) * len(unit)):
            f.write(piece)
        f.write(after)


class FifoFeeder:
    """Writes content to a FIFO over and over, for as long as a reader holds it open."""

    def __init__(self, path, content):
        self.path, self.unit = path, content * max(1, (1 << 20) // len(content))
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.feed, daemon=True)

    def start(self):
        self.thread.start()

    def feed(self):
        while not self.stopping.is_set():
            try:  # without a reader yet, a non-blocking open fails: wait for one
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.01)
                continue
            os.set_blocking(fd, True)
            try:
                while not self.stopping.is_set():
                    os.write(fd, self.unit)
            except OSError:
                pass  # the reader is gone
            finally:
                os.close(fd)
            return

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


def make_evidence(plan, path, peers):
    """Puts the case's evidence at path; a FIFO's feeder joins peers (stopped at the end)."""
    if plan.eat_mode == "file":
        if plan.eat_fill is not None:
            write_filled(path, plan.eat_bytes, plan.eat_fill)
        else:
            with open(path, "wb") as f:
                f.write(plan.eat_bytes)
    elif plan.eat_mode == "directory":
        os.mkdir(path)
    elif plan.eat_mode == "sparse":
        with open(path, "wb") as f:
            f.write(plan.eat_bytes or b"")
            f.truncate(int(plan.eat_arg))
    elif plan.eat_mode == "fifo":
        os.mkfifo(path)
        feeder = FifoFeeder(path, plan.eat_bytes or b"\0")
        peers.append(feeder)
        feeder.start()
