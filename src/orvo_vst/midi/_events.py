"""EventList: (sample position, bytes) events packed in three buffers, which
EffectUnit.play and the file render take in one copy instead of one Python
object per event."""
from array import array
from typing import Iterable, Iterator, Tuple, Union, overload


class EventList:
    """A sequence of (sample position, bytes) events, packed: `positions`
    (array of int64), `ends` (array of int64: where each event's bytes end in
    `data`) and `data` (bytearray, the messages one after the other). Iterating
    or indexing gives (position, bytes) pairs; it compares equal to any
    sequence of the same pairs."""

    __slots__ = ("positions", "ends", "data")
    __hash__ = None  # type: ignore[assignment]  # mutable

    def __init__(self, events: Iterable[Tuple[int, bytes]] = ()):
        self.positions = array("q")
        self.ends = array("q")
        self.data = bytearray()
        self.extend(events)

    @classmethod
    def from_buffers(cls, positions: array, ends: array, data: bytearray) -> "EventList":
        """Takes the three buffers as they are (no copy, no check: the render checks them)."""
        events = cls.__new__(cls)
        events.positions, events.ends, events.data = positions, ends, data
        return events

    def append(self, position: int, data: bytes) -> None:
        self.positions.append(position)
        self.data += data
        self.ends.append(len(self.data))

    def extend(self, events: Iterable[Tuple[int, bytes]]) -> None:
        if isinstance(events, EventList):
            base = len(self.data)
            self.positions.extend(events.positions)
            self.ends.extend(end + base for end in events.ends)
            self.data += events.data
            return
        positions, ends, data = self.positions.append, self.ends.append, self.data
        for i, item in enumerate(events):
            try:
                position, message = item
            except (TypeError, ValueError):
                raise TypeError("event %d must be a (sample position, bytes) pair, not %r" % (i, item)) from None
            positions(position)
            data += message
            ends(len(data))

    def __len__(self) -> int:
        return len(self.positions)

    def _pair(self, i: int) -> Tuple[int, bytes]:
        start = self.ends[i - 1] if i > 0 else 0
        return self.positions[i], bytes(self.data[start:self.ends[i]])

    @overload
    def __getitem__(self, index: int) -> Tuple[int, bytes]: ...

    @overload
    def __getitem__(self, index: slice) -> "EventList": ...

    def __getitem__(self, index: Union[int, slice]):
        if isinstance(index, slice):
            return EventList(self._pair(i) for i in range(*index.indices(len(self))))
        n = len(self)
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError("event index out of range")
        return self._pair(index)

    def __iter__(self) -> Iterator[Tuple[int, bytes]]:
        start, data = 0, self.data
        for position, end in zip(self.positions, self.ends):
            yield position, bytes(data[start:end])
            start = end

    def __eq__(self, other) -> bool:
        if isinstance(other, EventList):
            return self.positions == other.positions and self.ends == other.ends and self.data == other.data
        try:
            return len(other) == len(self) and all(a == tuple(b) for a, b in zip(self, other))
        except TypeError:
            return NotImplemented

    def __repr__(self) -> str:
        shown = ", ".join("(%d, %r)" % pair for pair in self[:3])
        return "EventList([%s%s])" % (shown, ", ..." if len(self) > 3 else "")
