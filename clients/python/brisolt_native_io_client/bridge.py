"""The bridge as a child process: requests matched to answers, events as streams, a bounded end."""

import asyncio
import collections
import json
import logging
import os
import shutil
import signal
from typing import Any, Deque, Dict, List, Mapping, Optional, Sequence

from .errors import BridgeExited, EventOverflow, error_from_failure

PROGRAM = "brisolt_native_io"
STDERR_LOGGER = "brisolt_native_io_client.stderr"

_log = logging.getLogger("brisolt_native_io_client")

# How much of the bridge's output one read takes. Lines are split by the
# client itself, so a line may be any length and span any number of reads.
_READ_SIZE = 1 << 18
# The pipe transport pauses reading once this much output waits unread; it
# is not a line limit (StreamReader.readline would make it one).
_PIPE_BUFFER = 1 << 20
# After SIGTERM the bridge releases its channels within about a second.
_TERM_GRACE = 2.0
# After the process has ended, how long its output may take to reach its end
# (a grandchild could hold the pipe open for ever).
_DRAIN_AFTER_EXIT = 2.0


class _Pending:
    __slots__ = ("id", "future")

    def __init__(self, request_id, future):
        # type: (int, asyncio.Future) -> None
        self.id = request_id
        self.future = future


class EventStream:
    """An async iterator of the bridge's events, all of them or one channel's.

    It holds at most ``limit`` events the host has not taken yet. One more
    event than that puts it in overflow: it drops and counts every later event,
    hands out what it held, then raises EventOverflow with the count. It ends
    (StopAsyncIteration) when the bridge has ended and every held event has
    been taken, or when the host closes it.
    """

    def __init__(self, bridge, channel, limit):
        # type: (Bridge, Optional[str], int) -> None
        self.channel = channel
        self.limit = limit
        self._bridge = bridge
        self._events = collections.deque()  # type: Deque[Dict[str, Any]]
        self._dropped = 0
        self._ended = False
        self._waiter = None  # type: Optional[asyncio.Future]

    def _wake(self):
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _push(self, event):
        # type: (Dict[str, Any]) -> None
        if self._ended:
            return
        if self._dropped:
            self._dropped += 1
            return
        if len(self._events) >= self.limit:
            self._dropped = 1
        else:
            self._events.append(event)
        self._wake()

    def _end(self):
        self._ended = True
        self._wake()

    def close(self):
        """Stops the stream: it drops what it holds and ends at once."""
        self._events.clear()
        self._dropped = 0
        self._end()
        self._bridge._detach(self)

    async def aclose(self):
        self.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        self.close()

    def __aiter__(self):
        return self

    async def __anext__(self):
        # type: () -> Dict[str, Any]
        while True:
            if self._events:
                return self._events.popleft()
            if self._dropped:
                dropped = self._dropped
                self._dropped = 0
                self._end()
                self._bridge._detach(self)
                raise EventOverflow(dropped, self.limit)
            if self._ended:
                self._bridge._detach(self)
                raise StopAsyncIteration
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None


class Bridge:
    """One bridge process.

    ``path`` is the program (``brisolt_native_io`` on PATH when None) and
    ``args`` follow it, so that a runner can be the path and the bridge its
    argument. Use ``async with Bridge(...) as bridge`` or ``start()`` and
    ``close()``.
    """

    def __init__(self, path=None, args=(), *, event_limit=10000, close_timeout=10.0,
                 env=None, cwd=None, stderr_logger=None):
        # type: (Optional[str], Sequence[str], int, float, Optional[Mapping[str, str]], Optional[str], Optional[logging.Logger]) -> None
        if event_limit < 1:
            raise ValueError("event_limit must be at least 1")
        self._path = path
        self._args = [str(a) for a in args]
        self._event_limit = event_limit
        self._close_timeout = close_timeout
        self._env = dict(env) if env is not None else None
        self._cwd = cwd
        self._stderr_log = stderr_logger or logging.getLogger(STDERR_LOGGER)
        self._process = None  # type: Optional[asyncio.subprocess.Process]
        self._stdout_task = None  # type: Optional[asyncio.Task]
        self._stderr_task = None  # type: Optional[asyncio.Task]
        self._close_task = None  # type: Optional[asyncio.Future]
        self._write_lock = None  # type: Optional[asyncio.Lock]
        self._next_id = 0
        # Requests the bridge has not answered yet, in the order they were
        # written, which is the order the bridge answers them in. A request
        # the host gave up on (time-out, cancellation) stays here with its
        # future done, so that its late answer is recognised and dropped and
        # an answer without an id is still matched to the right request.
        self._pending = {}  # type: Dict[int, _Pending]
        self._order = collections.deque()  # type: Deque[_Pending]
        self._streams = []  # type: List[EventStream]
        self._ended = False

    # -- lifetime ---------------------------------------------------------

    async def __aenter__(self):
        await self.start()
        return self

    async def __aexit__(self, *exc_info):
        await self.close()

    async def start(self):
        """Starts the bridge process."""
        if self._process is not None:
            raise RuntimeError("this Bridge has already been started")
        path = self._path
        if path is None:
            path = shutil.which(PROGRAM)
            if path is None:
                raise FileNotFoundError("{} is not on PATH".format(PROGRAM))
        self._write_lock = asyncio.Lock()
        self._process = await asyncio.create_subprocess_exec(
            path, *self._args,
            stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE,
            env=self._env, cwd=self._cwd, limit=_PIPE_BUFFER)
        loop = asyncio.get_running_loop()
        self._stdout_task = loop.create_task(self._read_stdout())
        self._stderr_task = loop.create_task(self._read_stderr())
        return self

    @property
    def pid(self):
        # type: () -> Optional[int]
        return self._process.pid if self._process is not None else None

    @property
    def returncode(self):
        # type: () -> Optional[int]
        """The exit status once the process has ended, else None."""
        return self._process.returncode if self._process is not None else None

    @property
    def ended(self):
        # type: () -> bool
        """True once the bridge's output has ended."""
        return self._ended

    async def close(self):
        # type: () -> Optional[int]
        """Ends the bridge and returns its exit status.

        Closes its input and waits up to ``close_timeout`` seconds for it to
        exit (it answers what it has already read first); past that, on POSIX
        SIGTERM and 2 s more, then SIGKILL; on Windows the process is
        terminated. The status is the exit code, or minus the number of the
        signal that ended it; None when the bridge was never started.
        """
        if self._process is None:
            return None
        if self._close_task is None:
            self._close_task = asyncio.ensure_future(self._close())
        return await asyncio.shield(self._close_task)

    async def _close(self):
        # type: () -> int
        proc = self._process
        assert proc is not None and proc.stdin is not None
        try:
            proc.stdin.close()
        except (OSError, RuntimeError):
            pass
        if not await self._wait_exit(self._close_timeout):
            if os.name == "nt":
                self._signal(proc.terminate)
            else:
                self._signal(lambda: proc.send_signal(signal.SIGTERM))
                if not await self._wait_exit(_TERM_GRACE):
                    self._signal(proc.kill)
            await proc.wait()
        for task in (self._stdout_task, self._stderr_task):
            if task is None:
                continue
            try:
                await asyncio.wait_for(asyncio.shield(task), _DRAIN_AFTER_EXIT)
            except asyncio.TimeoutError:
                task.cancel()
        self._finish()
        return proc.returncode

    async def _wait_exit(self, seconds):
        # type: (float) -> bool
        assert self._process is not None
        try:
            await asyncio.wait_for(self._process.wait(), seconds)
            return True
        except asyncio.TimeoutError:
            return False

    @staticmethod
    def _signal(send):
        try:
            send()
        except ProcessLookupError:
            pass

    # -- requests ---------------------------------------------------------

    async def request(self, action, *, timeout=None, **fields):
        # type: (Any, Optional[float], Any) -> Any
        """Sends one request and returns its result object.

        The fields are sent as they are; the bridge checks them. A failure
        raises the BridgeError subclass of its code, the bridge's end
        BridgeExited, and a ``timeout`` (seconds) asyncio.TimeoutError, after
        which the bridge stays usable and the late answer is dropped.
        """
        if "id" in fields:
            raise TypeError("the client chooses each request's id")
        if timeout is None:
            return await self._request(action, fields)
        return await asyncio.wait_for(self._request(action, fields), timeout)

    async def _request(self, action, fields):
        proc = self._process
        if proc is None:
            raise RuntimeError("the bridge has not been started")
        assert self._write_lock is not None and proc.stdin is not None
        self._next_id += 1
        request_id = self._next_id
        message = {"id": request_id, "action": action}
        message.update(fields)
        line = json.dumps(message, separators=(",", ":")).encode("ascii") + b"\n"
        future = asyncio.get_running_loop().create_future()
        async with self._write_lock:
            if self._ended or self._close_task is not None:
                raise self._exited()
            entry = _Pending(request_id, future)
            self._pending[request_id] = entry
            self._order.append(entry)
            try:
                proc.stdin.write(line)
                await proc.stdin.drain()
            except (ConnectionError, OSError, RuntimeError):
                # The bridge's input is gone; its output ends next and fails
                # every other request the same way.
                if not future.done():
                    future.set_exception(self._exited())
        try:
            return await future
        finally:
            if not future.done():
                future.cancel()

    def _exited(self):
        # type: () -> BridgeExited
        status = self.returncode
        if status is None:
            return BridgeExited("The bridge has exited.", None)
        return BridgeExited("The bridge has exited with status {}.".format(status), status)

    # -- events -----------------------------------------------------------

    def events(self, channel=None):
        # type: (Optional[str]) -> EventStream
        """A new stream of the events from now on: all, or one channel's ("serial", "ble", "can").

        The unfiltered stream also receives {"event": "protocolError",
        "error": {"code": ..., "message": ...}} for every failure the bridge
        wrote with a null id (a line it could not read), and for an output line
        of the bridge that is no JSON object.
        """
        stream = EventStream(self, channel, self._event_limit)
        if self._ended:
            stream._end()
        else:
            self._streams.append(stream)
        return stream

    def _detach(self, stream):
        # type: (EventStream) -> None
        try:
            self._streams.remove(stream)
        except ValueError:
            pass

    def _deliver(self, event):
        # type: (Dict[str, Any]) -> None
        channel = event.get("channel")
        for stream in self._streams:
            if stream.channel is None or stream.channel == channel:
                stream._push(event)

    # -- the bridge's output ----------------------------------------------

    async def _read_stdout(self):
        assert self._process is not None and self._process.stdout is not None
        stdout = self._process.stdout
        pending = bytearray()
        try:
            while True:
                chunk = await stdout.read(_READ_SIZE)
                if not chunk:
                    break
                end = chunk.rfind(b"\n")
                if end < 0:
                    pending += chunk
                    continue
                if pending:
                    pending += chunk[:end]
                    lines = bytes(pending).split(b"\n")
                    pending = bytearray(chunk[end + 1:])
                else:
                    lines = chunk[:end].split(b"\n")
                    pending = bytearray(chunk[end + 1:])
                for line in lines:
                    self._take_line(line)
            if pending:
                self._take_line(bytes(pending))
        finally:
            self._finish()

    def _take_line(self, line):
        # type: (bytes) -> None
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        if not isinstance(message, dict):
            self._deliver({"event": "protocolError", "error": {
                "code": "NATIVE_IO_ERROR",
                "message": "The bridge wrote a line that is not a JSON object: {}".format(
                    line[:200].decode("utf-8", "replace"))}})
            return
        try:
            if "event" in message:
                self._deliver(message)
            else:
                self._answer(message)
        except Exception:  # a fault here must not stop the reader
            _log.exception("Handling the bridge's line failed: %r", line[:200])

    def _answer(self, message):
        # type: (Dict[str, Any]) -> None
        ok = message.get("ok")
        request_id = message.get("id")
        entry = None
        if type(request_id) is int:
            entry = self._pending.pop(request_id, None)
            if entry is not None:
                if self._order and self._order[0] is entry:
                    self._order.popleft()
                else:
                    self._order.remove(entry)
        elif request_id is None and ok is False:
            # A line the bridge could not read as a request: it answers in
            # order, so this is the answer to the oldest unanswered request.
            if self._order:
                entry = self._order.popleft()
                del self._pending[entry.id]
            self._deliver({"event": "protocolError", "error": message.get("error")})
        if entry is None:
            _log.warning("The bridge answered no request of this client: %r", message)
            return
        if entry.future.done():
            return  # given up by the host; its late answer is dropped
        if ok is True:
            entry.future.set_result(message.get("result"))
        else:
            entry.future.set_exception(error_from_failure(message.get("error")))

    def _finish(self):
        if self._ended:
            return
        self._ended = True
        order, self._order, self._pending = self._order, collections.deque(), {}
        for entry in order:
            if not entry.future.done():
                entry.future.set_exception(self._exited())
        streams, self._streams = self._streams, []
        for stream in streams:
            stream._end()

    async def _read_stderr(self):
        assert self._process is not None and self._process.stderr is not None
        stderr = self._process.stderr
        pending = b""
        while True:
            chunk = await stderr.read(_READ_SIZE)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self._stderr_log.warning("%s", line.decode("utf-8", "replace").rstrip("\r"))
        if pending:
            self._stderr_log.warning("%s", pending.decode("utf-8", "replace"))
