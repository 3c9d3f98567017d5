"""Chains of units: the channel check shared by streaming and file renders,
and EffectRack's block-by-block chain streaming (``process_chain_start``).

Installed on ``EffectRack`` when ``orvo_vst.effect_rack`` is imported. The
samples move natively (``EffectRack._load_block`` / ``_store_block``); this
module holds the loop: source, units, sink, stop flag.
"""
import operator
import typing

if typing.TYPE_CHECKING:
    import collections.abc

    import orvo_vst.effect_unit

__all__ = ["check_channels", "check_distinct", "install"]


def check_channels(units, channels, error):
    """Raise `error` (an exception class) for the first unit with fewer
    outputs, or else fewer inputs, than `channels`."""
    for unit in units:
        count = unit.output_channels
        what = "OUTPUT"
        if count >= channels:
            count = unit.input_channels
            what = "INPUT" if count < channels else None
        if what:
            raise error("VST [%s] has %s channels count [%d] less than audio file channels [%d]"
                        % (unit.name, what, count, channels))


def check_distinct(units):
    """A unit processes in place through its own blocks and state: listing it
    twice would feed it its own output. ValueError naming both positions."""
    seen = {}
    for position, unit in enumerate(units):
        first = seen.setdefault(id(unit), position)
        if first != position:
            raise ValueError("the chain lists the same EffectUnit at positions %d and %d (VST [%s]): "
                             "create one EffectUnit per chain position" % (first, position, unit.name))


# Annotations name their modules in full: the stub generator copies them into
# effect_rack's stubs, which import what these names say.
def process_chain_start(self, filename: object, channels: int,
                        plugins_chain: "collections.abc.Sequence[orvo_vst.effect_unit.EffectUnit]",
                        in_blocks_np: "collections.abc.Callable[..., collections.abc.Iterable[typing.Any]]",
                        out_write_cb: "collections.abc.Callable[[typing.Any], object]",
                        frames: int = -1, start: int = 0, stop: "int | None" = None, *,
                        automation: "collections.abc.Mapping[int, typing.Any] | None" = None,
                        control_interval: int = 32, sent: "dict[int, typing.Any] | None" = None) -> None:
    """Stream blocks from in_blocks_np(filename, blocksize=..., frames=..., start=...,
    stop=..., always_2d=True) through the chain and hand each processed float32
    block (frames, channels) to out_write_cb.

    `automation` maps chain positions to what EffectUnit.process takes as its
    automation (parameter names or indexes -> arrays or breakpoint lists), with
    times from the stream's first frame; blocks are split where values are sent.
    `sent`: a dict that receives {chain position: {key: (positions, values)}}."""
    from .vst_exceptions import EffectRackChainException

    self._process_chain_stop = False
    channels = operator.index(channels)
    if channels < 0:
        raise ValueError("channels must not be negative")
    check_channels(plugins_chain, channels, EffectRackChainException)
    check_distinct(list(plugins_chain))
    block_size = operator.index(self.block_size)
    if not 1 <= block_size <= 2 ** 31 - 1:
        raise ValueError("the host's block_size must lie in 1..2**31-1, not %d: create the "
                         "EffectRack with a block size of at least 1" % block_size)
    import numpy as np

    hooks = _stream_automation(plugins_chain, automation, control_interval)
    staging = [self.allocate_float_buffer(block_size) for _ in range(channels)]
    position = 0
    try:
        blocks = in_blocks_np(filename, blocksize=self.block_size, frames=frames, start=start,
                              stop=stop, always_2d=True)
        for block in blocks:
            data = np.ascontiguousarray(block, dtype=np.float32)
            if data.ndim != 2:
                raise ValueError("the block source must yield 2-D arrays (frames, channels)")
            block_len, columns = data.shape
            if block_len > block_size:
                raise ValueError("block of %d frames is longer than the host's block_size %d: "
                                 "read blocks of at most block_size frames" % (block_len, block_size))
            if columns < channels:
                raise IndexError("block has %d channels, %d expected" % (columns, channels))
            if columns != channels:
                data = np.ascontiguousarray(data[:, :channels])
            if not hooks:
                out_write_cb(_through(self, plugins_chain, data, staging, block_len, channels))
            else:
                # Sub-blocks that end where an automated value is sent.
                pieces, done = [], 0
                while done < block_len:
                    n = block_len - done
                    for _, _, hook in hooks:
                        n = hook.limit(position, n)
                    for _, _, hook in hooks:
                        hook.before_block(position, n)
                    pieces.append(_through(self, plugins_chain, data[done:done + n], staging, n, channels))
                    done += n
                    position += n
                out_write_cb(pieces[0] if len(pieces) == 1 else np.concatenate(pieces))
            if self._process_chain_stop:
                break
    finally:
        if sent is not None:
            from .automation import sent_by_lane

            for at, keys, hook in hooks:
                sent[at] = sent_by_lane(hook.sent(), keys)
        for address in staging:
            self.free_buffer(address)


def _through(host, units, rows, staging, frames, channels):
    """One block of `rows` (frames, channels) through the units: a new float32 array."""
    host._load_block(rows, staging)
    current = list(staging)
    for unit in units:
        unit.process_replacing(current, unit.out_buffers, frames)
        current = unit.out_buffers
    return host._store_block(current, frames, channels)


def _stream_automation(units, automation, control_interval):
    """(chain position, index -> key, native hook) for each automated unit."""
    if not automation:
        return []
    from .automation import lanes_for
    from .effect_unit import _Automation

    units = list(units)
    hooks = []
    for at, given in automation.items():
        if isinstance(at, bool) or not isinstance(at, int) or not 0 <= at < len(units):
            raise ValueError("automation is keyed by chain positions 0..%d, not %r" % (len(units) - 1, at))
        unit = units[at]
        lanes, keys = lanes_for(unit, given, unit.sample_rate)
        hooks.append((at, keys, _Automation(unit, lanes, operator.index(control_interval))))
    return hooks


def process_chain_stop(self) -> None:
    """Ask a running process_chain_start to stop after its current block."""
    self._process_chain_stop = True


def install(cls):
    """Put the streaming methods on EffectRack, wrapped for DEBUG logging."""
    from .logger import OrvoLogger

    wrap = OrvoLogger.wrap("DEBUG")
    for func in (process_chain_start, process_chain_stop):
        func.__qualname__ = "EffectRack." + func.__name__
        method = wrap(func)
        method.__module__ = cls.__module__   # documented (and stubbed) as the class's own
        setattr(cls, func.__name__, method)
