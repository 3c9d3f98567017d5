"""Chain building for one render: a unit per entry of the job, its state and
parameters set, its automation resolved into native lanes kept on the render."""
import collections.abc
import copy
import os

from ..effect_rack import EffectRack

__all__ = ["ChainBuilder", "ChainRequest", "RenderChain", "RenderRack", "STATE_KEYS"]

# Entry keys that restore a unit's state, applied before its "params".
STATE_KEYS = ("preset", "state", "program")


class ChainRequest(dict):
    """The parsed job as a render asks its RenderJob for the chain (through
    RenderJob._effect_unit_chain_create_list, which a caller may wrap): the
    job's JSON, and `render`, the JobRender the chain is built for. A copy
    of it is the plain JSON."""

    def __init__(self, raw, render):
        super().__init__(raw)
        self.render = render

    def __deepcopy__(self, memo):
        return copy.deepcopy(dict(self), memo)


class RenderChain(list):
    """A render's chain as the render hands it to its RenderJob to render a file
    (RenderJob.effect_unit_chain_process_file, which a caller may wrap): the
    units, and `render`, the JobRender whose options and figures apply."""

    def __init__(self, units, render):
        super().__init__(units)
        self.render = render


class RenderRack(EffectRack):
    """The host of a render's chain, which knows `render`, the JobRender it was
    made for: units made for the chain (RenderJob._effect_unit_create, which a
    caller may wrap) are configured for that render."""

    render = None


class ChainBuilder:
    """The chain building of a JobRender, which holds what it reads: `settings`
    (whose chain_of and unit_of are its RenderJob's, so that a caller's wrapper
    of them sees every chain and unit a render makes),
    `logger`, `folder`, `key`, `overrides`, `options`, `checking`, `tempo`, and
    `automation`, which it fills."""

    def create_unit(self, effect_rack, samplerate, entry):
        """Create and configure one EffectUnit from one plug-in entry of a job."""
        from ..effect_unit import EffectUnit
        from ..logger import OrvoLogger

        from ..jobfile import ENTRY, SETTING, check_entry, defaults

        entry, record = self.catalogued(entry)
        check_entry(entry)
        given = dict(defaults(ENTRY), **entry)
        path, shell_uid, max_channels = given["path"], given["shell_uid"], given["max_channels"]
        logger = self.logger
        unit = EffectUnit(effect_rack, path, samplerate, block_size=self.settings.buffer_size,
                          max_channels=max_channels, self_buffers=True, shell_uid=shell_uid,
                          logger=logger, log_level=logger.level)
        if record is not None:
            record.check_unit(unit)   # the file may have been replaced since it was catalogued
        if any(key in entry for key in STATE_KEYS):
            from ..presets import apply_entry_state

            apply_entry_state(unit, entry, self.folder or os.getcwd(), name=self.key)
        self.set_params(unit, entry.get("params", {}), defaults(SETTING))
        logger.info("LOADED VST PLUGIN: %s " % (unit.name,))
        if self.settings.display_info:
            OrvoLogger.current_level(logger, "\n\n" + str(unit.info()))
        return unit

    def catalogued(self, entry):
        """(the entry, its catalogue record): a plug-in given by name or unique
        id is found through the catalogue, its path put into the entry."""
        if "plugin" not in entry or "path" in entry:
            return entry, None
        from ..catalogue import entry_record

        record, shell_uid = entry_record(entry)
        entry = dict(entry, path=record.path, shell_uid=shell_uid)
        if record.inputs is not None and record.outputs is not None:
            # Maps naming channels the catalogued plug-in lacks fail before it loads.
            from .._chain import check_counts

            check_counts(record.name, entry, record.inputs, record.outputs, self.key)
        return entry, record

    @staticmethod
    def set_params(unit, params, unset):
        """The entry's "params" set on the unit (automated ones start with their envelope)."""
        from ..jobfile import setting_sets_nothing

        for name, setting in params.items():
            if "automation" in setting and "value" not in setting:
                continue   # set by its envelope from the render's first frame
            if setting_sets_nothing(setting):
                continue   # a typo ("valeu"): left as the plug-in has it, as the job's warning says
            # A display value beyond the parameter's range is warned about by parameter_value itself.
            setting = dict(unset, **setting)
            unit.parameter_value(name=name, normalized=setting["normalized"], value=setting["value"],
                                 fullscale=setting["fullscale"], l=setting["l"])

    def chain(self, samplerate):
        """The chain of the render's job, asked of its RenderJob."""
        return self.settings.chain_of(ChainRequest(self.raw, self), samplerate)

    def chain_from(self, json_list, samplerate):
        """The chain of `json_list`: a parsed job, or the render's own request
        (whose entries are the typed job's)."""
        own = isinstance(json_list, ChainRequest) and self.entries is not None
        return self.build_chain(self.entries if own else json_list["plugins_list"], samplerate)

    def build_chain(self, entries, samplerate):
        """The chain of `entries` ({key: entry} of a job's "plugins_list"): a list of EffectUnit."""
        logger = self.logger
        host = RenderRack(samplerate, self.settings.buffer_size, logger=logger, log_level=logger.level)
        host.render = self
        chain = []
        self.automation = []   # a chain built again (a normalisation pass) resolves its own
        for key, entry in entries.items():
            if not isinstance(entry, collections.abc.Mapping):
                raise TypeError("a plug-in entry must be a JSON object, not %s" % type(entry).__name__)
            self.key = key   # named by errors of the entry's state keys
            if self.overrides.get(key):
                entry = dict(entry, params={**entry.get("params", {}), **self.overrides[key]})
            try:
                chain.append(self.settings.unit_of(host, samplerate, entry))
                self.automation_of(key, entry, chain[-1], len(chain) - 1, samplerate)
            except Exception as exc:
                # The command line names the entry at fault.
                from ..jobfile import ENTRY_ATTR

                try:
                    setattr(exc, ENTRY_ATTR, key)
                except AttributeError:
                    pass
                raise
        return chain

    def automation_of(self, key, entry, unit, position, rate):
        """Resolves the automated parameters of `entry` (built into `unit`, at
        `position` in the chain) into native lanes kept on the render: names to
        indexes, times to sample positions, display values to normalised ones."""
        from ..automation import envelope_lane
        from ..jobfile import key_path

        settings = [(name, s) for name, s in entry.get("params", {}).items() if "automation" in s]
        if not settings:
            return
        options = self.options
        names, lanes = {}, []
        indexes = unit.parameters_indexes_dict
        for name, setting in settings:
            index = indexes[name]   # KeyError: an unknown parameter, named by the caller
            if self.checking and setting.get("time_unit") == "beats" and options.bpm is None:
                continue   # beats through a MIDI input's tempo map: resolved when it renders
            where = key_path(("params", name, "automation"))
            lanes.append(envelope_lane(unit, index, setting, rate, tempo=self.tempo, bpm=options.bpm,
                                       where=where))
            names[index] = name
        self.automation.append((position, key, names, lanes))
