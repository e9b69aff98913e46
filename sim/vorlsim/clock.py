"""The simulated clock.

Two kinds of duration exist in the simulator:
  - the cluster's own work (how long a step or a transition between stages takes)
    is given at speed 1 and divided by the speed, so tests run an install in seconds
    and the demo at a watchable pace;
  - delays that test vorl's own clocks (a slow workflow start, the delay before a
    failed session turns to debug, how long pods linger, a slow abort answer) are
    real seconds, whatever the speed.
Moments are monotonic seconds (`time.monotonic()`); `wall_ns` turns them into the
wall-clock time that time stamps show.
"""

import threading
import time


class Clock:
    def __init__(self, speed=1.0):
        self._lock = threading.Lock()
        self.speed = float(speed)
        self._mono0 = time.monotonic()
        self._wall0_ns = time.time_ns()

    def now(self):
        return time.monotonic()

    def scaled(self, seconds):
        """Real seconds that `seconds` of cluster work take at the current speed."""
        with self._lock:
            return float(seconds) / self.speed

    def set_speed(self, speed):
        speed = float(speed)
        if speed <= 0:
            raise ValueError("speed must be positive")
        with self._lock:
            self.speed = speed

    def wall_ns(self, moment):
        return self._wall0_ns + int((moment - self._mono0) * 1e9)

    def iso(self, moment):
        """Argo's time format: UTC, whole seconds, trailing Z."""
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.wall_ns(moment) // 10**9))

    def moment_of_wall_ns(self, wall_ns):
        """The moment whose wall-clock time is `wall_ns` (the inverse of wall_ns)."""
        return self._mono0 + (wall_ns - self._wall0_ns) / 1e9

    def rfc3339_nano(self, moment):
        """The Kubernetes log time stamp: UTC in nanoseconds as Go prints it (RFC3339Nano),
        trailing zeros of the fraction dropped, the dot too when nothing is left."""
        ns = self.wall_ns(moment)
        fraction = f"{ns % 10**9:09d}".rstrip("0")
        return (time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 10**9))
                + (f".{fraction}" if fraction else "") + "Z")


def iso_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
