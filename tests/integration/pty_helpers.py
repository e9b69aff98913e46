"""A program in a real pseudo-terminal: Ctrl-C typed on the terminal reaches it as the
terminal's interrupt, and its answers are read from the terminal, as with a user."""

import os
import pty
import re
import select
import signal
import time


class Terminal:
    def __init__(self, argv, env, cwd):
        pid, fd = pty.fork()
        if pid == 0:  # the child: session leader with the terminal as its own
            try:
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.output = ""
        self.status = None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the program has ended and the terminal is gone
            data = b""
        if not data:
            return None
        self.output += data.decode(errors="replace").replace("\r\n", "\n")
        return True

    def expect(self, pattern, timeout=60, start=0):
        """Waits until `pattern` (a regular expression) appears in the output after
        position `start`; returns the match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            found = regex.search(self.output, start)
            if found:
                return found
            left = deadline - time.monotonic()
            if left <= 0 or self._read(min(left, 0.5)) is None:
                found = regex.search(self.output, start)
                if found:
                    return found
                raise AssertionError(f"{pattern!r} did not appear; output:\n{self.output[-6000:]}")

    def send(self, text):
        os.write(self.fd, text.encode())

    def ctrl_c(self):
        """Types Ctrl-C: the terminal sends the interrupt to its foreground programs."""
        os.write(self.fd, b"\x03")

    def wait(self, timeout=300):
        """Reads the rest of the output and returns the exit status."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            if self._read(0.2) is None:
                pass
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                while self._read(0.1):
                    pass
                self.status = os.waitstatus_to_exitcode(status)
            elif time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                raise AssertionError(f"still running after {timeout} s; output:\n{self.output[-6000:]}")
        os.close(self.fd)
        return self.status

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except ProcessLookupError:
                pass
            self.status = -9
