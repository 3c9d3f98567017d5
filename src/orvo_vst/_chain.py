"""Chains of units: the channel check shared by streaming and file renders,
and the state of EffectRack's block-by-block chain streaming (``ChainStream``,
behind ``EffectRack.process_chain_start``). The samples move natively
(``load_block`` / ``store_block`` of ``_effect_rack_native``); this module takes each block
through the units.
"""
import operator

from ._effect_rack_native import load_block, store_block

__all__ = ["check_channels", "check_distinct", "ChainStream", "ROUTE_KEYS", "wants_routes", "plan_routes",
           "check_counts", "ChannelPlan"]

# Entry keys that change how a plug-in takes and passes on the signal.
ROUTE_KEYS = ("inputs", "outputs", "upmix", "dual_mono", "sidechain")
# Route input numbers that are not signal channels (as the renderer reads them).
SILENT_INPUT, KEY_INPUT = -1, -2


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


def wants_routes(entries, out_mode="input"):
    """Whether the chain's entries or the output's channel count ask for
    anything beyond the default routes."""
    return out_mode != "input" or any(
        entry.get(k) not in (None, False, 0) for entry in entries for k in ROUTE_KEYS)


class ChannelPlan:
    """How the signal passes through a chain: per position a route for the
    renderer (None: as it comes), the dual-mono lanes each position needs (0:
    none), its sidechain setting; the output's channels and the last signal's."""

    def __init__(self):
        self.routes, self.lanes, self.sidechains = [], [], []
        self.out_channels = self.width = 0


def _where(key, *more):
    from .jobfile import key_path

    return key_path(("plugins_list", key) + more)


def _api_where(position, *more):
    """routes[1]["sidechain_inputs"]: a place in process_chain_start's routes."""
    name = "sidechain_inputs" if more == ("sidechain", "inputs") else more[0]
    return 'routes[%d]["%s"]' % (position, name)


def check_counts(name, entry, ins, outs, key, where=_where):
    """JobError naming the entry `key` when its maps name inputs or outputs
    that a plug-in (`name`) of `ins` inputs and `outs` outputs does not have:
    what the catalogue's counts tell before the plug-in is loaded."""
    from .jobfile import JobError

    mapped, chosen, side = entry.get("inputs"), entry.get("outputs"), entry.get("sidechain")
    if mapped is not None and len(mapped) > ins:
        raise JobError("%s: the map names %d inputs, but VST [%s] has %d"
                       % (where(key, "inputs"), len(mapped), name, ins))
    for i in side["inputs"] if isinstance(side, dict) and side.get("inputs") else ():
        if i >= ins:
            raise JobError("%s: names plug-in input %d, but VST [%s] has %d inputs (0..%d)"
                           % (where(key, "sidechain", "inputs"), i, name, ins, ins - 1))
    for o in chosen or ():
        if o >= outs:
            raise JobError("%s: names output %d, but VST [%s] has %d outputs (0..%d)"
                           % (where(key, "outputs"), o, name, outs, outs - 1))


def plan_routes(units, entries, keys, channels, out_mode, error, where=_where):
    """The ChannelPlan of `units` (made from `entries`, named by `keys`) for a
    signal of `channels` channels; `out_mode` is the render's "channels".
    A plug-in that cannot take the signal as asked raises `error` with the
    message of check_channels when its entry asks nothing else, a JobError
    naming the entry and key otherwise."""
    from .jobfile import JobError

    plan = ChannelPlan()
    width = channels
    for unit, entry, key in zip(units, entries, keys):
        ins, outs = max(unit.input_channels, 0), max(unit.output_channels, 0)
        mapped, chosen, side = entry.get("inputs"), entry.get("outputs"), entry.get("sidechain")
        dual = bool(entry.get("dual_mono")) and 0 < ins < width
        if chosen is None and out_mode == "input" and not dual and outs < channels:
            raise error("VST [%s] has OUTPUT channels count [%d] less than audio file channels [%d]"
                        % (unit.name, outs, channels))
        if dual:
            if outs < 1:
                raise JobError("%s: dual mono takes each instance's first output, but VST [%s] has none"
                               % (where(key, "dual_mono"), unit.name))
            plan.routes.append(((), None, width, None))
            plan.lanes.append(width)
            plan.sidechains.append(None)
            continue
        if mapped is None and ins < width and ins < channels:
            raise error("VST [%s] has INPUT channels count [%d] less than audio file channels [%d]"
                        % (unit.name, ins, channels))
        check_counts(unit.name, entry, ins, outs, key, where)
        if mapped is not None:
            for c in mapped:
                if c is not None and c >= width:
                    raise JobError("%s: names signal channel %d, but the signal reaching VST [%s] has %d "
                                   "channels (0..%d)" % (where(key, "inputs"), c, unit.name, width, width - 1))
            feed = [SILENT_INPUT if c is None else c for c in mapped] + [SILENT_INPUT] * (ins - len(mapped))
        elif entry.get("upmix") == "silence":
            feed = [c if c < width else SILENT_INPUT for c in range(ins)]
        else:
            feed = [c % width if width else SILENT_INPUT for c in range(ins)]
        default_feed = feed == [c % width if width else SILENT_INPUT for c in range(ins)]
        if side is not None:
            for j, i in enumerate(side["inputs"]):
                feed[i] = KEY_INPUT - j
        routed = side is not None or chosen is not None or not default_feed
        plan.routes.append((feed, chosen, None, None) if routed else None)
        plan.lanes.append(0)
        plan.sidechains.append(side)
        width = len(chosen) if chosen is not None else outs
    plan.width = width
    if out_mode == "input":
        plan.out_channels = channels
    elif out_mode == "chain":
        plan.out_channels = width
    else:
        plan.out_channels = out_mode
    if plan.out_channels > width or plan.out_channels < 1:
        raise JobError('render › channels: the output would have %d channels, but the last plug-in gives %d'
                       % (plan.out_channels, width))
    return plan


def check_distinct(units):
    """A unit processes in place through its own blocks and state: listing it
    twice would feed it its own output. ValueError naming both positions."""
    seen = {}
    for position, unit in enumerate(units):
        first = seen.setdefault(id(unit), position)
        if first != position:
            raise ValueError("the chain lists the same EffectUnit at positions %d and %d (VST [%s]): "
                             "create one EffectUnit per chain position" % (first, position, unit.name))


def _stream_plan(units, channels, routes, sidechain, error):
    """The ChannelPlan of a streamed chain with `routes` (one mapping or None
    per unit: "inputs", "outputs", "sidechain_inputs"), and the key array as
    float32 (frames, channels), or (None, None) for a chain without routes."""
    import numpy as np

    if routes is None:
        if sidechain is not None:
            raise ValueError("a sidechain array needs routes naming the sidechain_inputs of a unit")
        return None, None
    routes = list(routes)
    if len(routes) != len(units):
        raise ValueError("routes must hold one mapping (or None) per unit of the chain (%d), not %d"
                         % (len(units), len(routes)))
    entries, keyed = [], 0
    for position, route in enumerate(routes):
        route = dict(route or {})
        unknown = set(route) - {"inputs", "outputs", "sidechain_inputs"}
        if unknown:
            raise ValueError("routes[%d]: unknown key %s; a route takes inputs, outputs and sidechain_inputs"
                             % (position, ", ".join(sorted(map(repr, unknown)))))
        entry = {k: list(route[k]) for k in ("inputs", "outputs") if route.get(k) is not None}
        if route.get("sidechain_inputs") is not None:
            entry["sidechain"] = {"inputs": list(route["sidechain_inputs"])}
            keyed += 1
        entries.append(entry)
    if keyed and sidechain is None:
        raise ValueError("routes name sidechain_inputs, but no sidechain array is given")
    if sidechain is not None and not keyed:
        raise ValueError("a sidechain without key inputs: name them in a route's sidechain_inputs")
    from .jobfile import validate

    validate({"plugins_list": dict(("routes[%d]" % i, dict(e, path="")) for i, e in enumerate(entries))})
    plan = plan_routes(units, entries, list(range(len(units))), channels, "input", error, _api_where)
    key = None
    if sidechain is not None:
        key = np.ascontiguousarray(sidechain, dtype=np.float32)
        if key.ndim == 1:
            key = key[:, np.newaxis]
        if key.ndim != 2 or key.shape[1] < 1:
            raise ValueError("sidechain must be shaped (frames, channels), as the streamed blocks are")
    return plan, key


class ChainStream:
    """The state of one EffectRack.process_chain_start: the chain's plan, its
    automation hooks, the staging blocks and the stream's position. Checks the
    chain and the host on construction; close() releases the blocks."""

    def __init__(self, host, units, channels, routes, sidechain, automation, control_interval):
        from .vst_exceptions import EffectRackChainException

        self.host, self.units = host, units
        self.channels = channels = operator.index(channels)
        if channels < 0:
            raise ValueError("channels must not be negative")
        self.plan, self.key = _stream_plan(list(units), channels, routes, sidechain, EffectRackChainException)
        if self.plan is None:
            check_channels(units, channels, EffectRackChainException)
        check_distinct(list(units))
        self.block_size = block_size = operator.index(host.block_size)
        if not 1 <= block_size <= 2 ** 31 - 1:
            raise ValueError("the host's block_size must lie in 1..2**31-1, not %d: create the "
                             "EffectRack with a block size of at least 1" % block_size)
        self.hooks = _stream_automation(units, automation, control_interval)
        self.staging = [host.allocate_float_buffer(block_size) for _ in range(channels)]
        self.position = 0  # frames streamed so far: where the next sends and the key's next block start
        self.extra = []    # silence, then the key's channels
        if self.plan is not None:
            keys = self.key.shape[1] if self.key is not None else 0
            self.extra = [host.allocate_float_buffer(block_size) for _ in range(1 + keys)]

    def block(self, block):
        """One block from the source through the chain: a new float32 array (frames, channels)."""
        import numpy as np

        data = self._checked(np.ascontiguousarray(block, dtype=np.float32))
        block_len = data.shape[0]
        if not self.hooks:
            out = self._through(data, block_len)
            self.position += block_len
            return out
        # Sub-blocks that end where an automated value is sent.
        pieces, done = [], 0
        while done < block_len:
            n = block_len - done
            for _, _, hook in self.hooks:
                n = hook.limit(self.position, n)
            for _, _, hook in self.hooks:
                hook.before_block(self.position, n)
            pieces.append(self._through(data[done:done + n], n))
            done += n
            self.position += n
        return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)

    def _checked(self, data):
        """`data` checked against the host's block size and the stream's channels, cut to them."""
        import numpy as np

        if data.ndim != 2:
            raise ValueError("the block source must yield 2-D arrays (frames, channels)")
        block_len, columns = data.shape
        if block_len > self.block_size:
            raise ValueError("block of %d frames is longer than the host's block_size %d: "
                             "read blocks of at most block_size frames" % (block_len, self.block_size))
        if columns < self.channels:
            raise IndexError("block has %d channels, %d expected" % (columns, self.channels))
        if columns != self.channels:
            data = np.ascontiguousarray(data[:, :self.channels])
        return data

    def _through(self, rows, frames):
        return _through(self.units, rows, self.staging, frames, self.channels,
                        (self.plan, self.extra, self.key, self.position))

    def close(self, sent):
        """Fill `sent` (when not None) with what the hooks sent, and release the blocks."""
        if sent is not None:
            from .automation import sent_by_lane

            for at, keys, hook in self.hooks:
                sent[at] = sent_by_lane(hook.sent(), keys)
        for address in self.staging + self.extra:
            self.host.free_buffer(address)


def _through(units, rows, staging, frames, channels, routing):
    """One block of `rows` (frames, channels) through the units: a new float32
    array. `routing`: (plan or None, its extra blocks, key array, the block's
    first frame in the stream)."""
    plan, extra, key, at = routing
    load_block(rows, staging)
    current = list(staging)
    if plan is None:
        for unit in units:
            unit.process_replacing(current, unit.out_buffers, frames)
            current = unit.out_buffers
    else:
        current = _routed_block(units, plan, current, extra, key, at, frames)
    return store_block(current, frames, channels)


def _routed_block(units, plan, current, extra, key, done, block_len):
    """One streamed block through units with routes; `extra` holds a silence
    block and the key's blocks, refilled here (a plug-in may write into its
    inputs). Returns the blocks of the last signal."""
    import numpy as np

    silence, keys = extra[0], extra[1:]
    rows = np.zeros((block_len, 1 + len(keys)), dtype=np.float32)
    if key is not None:
        part = key[done:done + block_len]
        rows[:len(part), 1:] = part
    load_block(rows, extra)
    for unit, route in zip(units, plan.routes):
        if route is None:
            unit.process_replacing(current, unit.out_buffers, block_len)
            current = unit.out_buffers
            continue
        feed, chosen = route[0], route[1]
        given = [current[c] if c >= 0 else silence if c == SILENT_INPUT else keys[(KEY_INPUT - c) % len(keys)]
                 for c in feed]
        outputs = unit.out_buffers
        unit.process_replacing(given, outputs, block_len)
        current = [outputs[o] for o in chosen] if chosen is not None else outputs
    return current


def _stream_automation(units, automation, control_interval):
    """(chain position, index -> key, native hook) for each automated unit."""
    if not automation:
        return []
    from .automation import lanes_for
    from ._effect_unit_native import StreamAutomation

    units = list(units)
    hooks = []
    for at, given in automation.items():
        if isinstance(at, bool) or not isinstance(at, int) or not 0 <= at < len(units):
            raise ValueError("automation is keyed by chain positions 0..%d, not %r" % (len(units) - 1, at))
        unit = units[at]
        lanes, keys = lanes_for(unit, given, unit.sample_rate)
        hooks.append((at, keys, StreamAutomation(unit, lanes, operator.index(control_interval))))
    return hooks
