"""What one render reads and where it writes: an audio input (its rates
checked) or a MIDI file played by the chain's instrument, the chain built
for it, and the temporary output beside the target, with its meters."""
import os

__all__ = ["MIDI_SAMPLE_RATE", "Sources"]

# The sample rate of a render from a MIDI file when the job gives none.
MIDI_SAMPLE_RATE = 48000


class Sources:
    """The input side of a JobRender (its `options`, `logger`, `entries`, and
    the chain building and file render it combines with)."""

    def render_to_temporary(self, infilepath, target, measure=False, plan=None):
        """Build the job's chain for the input and render it into a temporary file
        beside `target`; returns (its path, the output's meters or None). Nothing
        is left behind when it fails."""
        from .._sndfile import open_read
        from ..midi import is_midi_file
        from ._output import output_format

        if is_midi_file(infilepath):
            return self.render_midi_to_temporary(infilepath, target, measure, plan)
        options = self.options
        with open_read(infilepath) as in_file:
            rate, out_rate = file_rates(infilepath, in_file.samplerate, options)
            fmt, subtype, note = output_format(target, in_file.subtype, channels=in_file.channels,
                                               samplerate=out_rate, wanted=options.subtype)
            if note:
                self.logger.info(note)
            chain = self.chain(rate)
            if plan is not None:
                plan.check_limiter(self.raw, chain)
            channels = in_file.channels
            if options.channels != "input":
                from .._chain import plan_routes
                from ..vst_exceptions import VST_ChainWorkException

                entries = self.entries
                channels = plan_routes(chain, list(entries.values()), list(entries), in_file.channels,
                                       options.channels, VST_ChainWorkException).out_channels
                if channels != in_file.channels:
                    fmt, subtype, note = output_format(target, in_file.subtype, channels=channels,
                                                       samplerate=out_rate, wanted=options.subtype)
            meters = output_meters(channels, out_rate, plan) if measure else None
            temp = self.into_temporary(chain, in_file, target, (out_rate, channels, fmt, subtype), meters)
        return temp, meters

    def render_midi_to_temporary(self, infilepath, target, measure=False, plan=None):
        """render_to_temporary for a MIDI input: the job's first entry (an instrument)
        plays it at the job's "sample_rate"; the output has the chain's channels."""
        from ._output import output_format

        timeline, rate, out_rate = self.midi_timeline(infilepath)
        chain = self.chain(rate)
        first = chain[0]
        if not first.is_instrument:
            raise ValueError("%s is a MIDI file: the first entry of plugins_list plays it and must be an "
                             "instrument, but VST [%s] is not one; put an instrument first"
                             % (infilepath, first.name))
        channels = chain[-1].output_channels
        if channels < 1:
            raise ValueError("VST [%s] has no outputs: a MIDI render needs a chain that ends in audio"
                             % chain[-1].name)
        if plan is not None:
            plan.check_limiter(self.raw, chain)
        fmt, subtype, note = output_format(target, "FLOAT", channels=channels, samplerate=out_rate,
                                           wanted=self.options.subtype)
        if note:
            self.logger.info(note)
        meters = output_meters(channels, out_rate, plan) if measure else None
        temp = self.into_temporary(chain, None, target, (out_rate, channels, fmt, subtype), meters, timeline)
        return temp, meters

    def midi_timeline(self, infilepath):
        """(the MIDI file's timeline, the rate the instrument plays at, the
        output's rate), its warnings logged; the job's entries may ask for no
        channel routes."""
        from ..features import check_rates
        from ..midi import read_midi_file

        options = self.options
        rate = options.sample_rate or MIDI_SAMPLE_RATE
        if int(rate) != rate:
            raise ValueError("render.sample_rate %r: a MIDI input renders at a whole number of Hz" % (rate,))
        rate = int(rate)
        out_rate = output_rate_of(options, rate)
        # The instrument plays at the process rate when one is given; the output
        # is converted to the output rate (by default "sample_rate").
        rate = int(options.process_rate or rate)
        check_rates(rate, out_rate)
        wanted = options.midi_channels
        timeline = read_midi_file(infilepath, rate, None if wanted is None else [c - 1 for c in wanted])
        for text in timeline.warnings:
            self.logger.warning(text)
        self.tempo = timeline.tempo if options.bpm is None else None   # automation times in beats
        from .._chain import ROUTE_KEYS, wants_routes

        routed = [key for key, entry in self.job_entries().items()
                  if isinstance(entry, dict) and wants_routes([entry])]
        if routed or options.channels not in ("input", "chain"):
            raise ValueError("%s is a MIDI file: channel routes (%s) and a fixed render › channels apply to "
                             "audio inputs; render the instrument first, then the effects from its output "
                             "(entries with routes: %s)"
                             % (infilepath, ", ".join(ROUTE_KEYS), ", ".join(map(str, routed)) or "none"))
        return timeline, rate, out_rate

    def into_temporary(self, chain, in_file, target, shape, meters, timeline=None):
        """Renders the chain (from the open `in_file`, or the MIDI `timeline` when
        it is None) into a new temporary file beside `target` of `shape` (rate,
        channels, format, subtype), feeding `meters`; returns its path. Nothing is
        left behind when it fails."""
        from .._files import temporary_output
        from .._sndfile import open_write
        from ._output import output_failure, remove_quietly

        rate, channels, fmt, subtype = shape
        temp = temporary_output(target)
        try:
            # Not synced when closed: see replace_output.
            with open_write(temp, rate, channels, fmt, subtype) as out_file:
                self.meters = tuple(m for m in meters or () if m is not None)
                self.timeline = timeline
                try:
                    if self.settings.process_of is not None:
                        from ._build import RenderChain

                        self.settings.process_of(RenderChain(chain, self), in_file, out_file)
                    else:
                        self.process_file(chain, in_file, out_file)
                finally:
                    self.meters = ()
                    self.timeline = None
        except BaseException as exc:
            told = output_failure(exc, temp, target)
            remove_quietly(temp)
            if told is not None:
                raise told from exc
            raise
        return temp


def output_rate_of(options, input_rate):
    """The output's sample rate: "output_rate", else the input's (a MIDI
    input's: its "sample_rate")."""
    return int(options.output_rate or input_rate)


def check_file_rate(path, rate):
    """A file whose sample rate no plug-in may be given is refused before
    anything loads, with the rate and the range."""
    from ..effect_rack import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE

    if not MIN_SAMPLE_RATE <= rate <= MAX_SAMPLE_RATE:
        raise ValueError("input file %s has a sample rate of %s Hz, outside the %d..%d Hz that plug-ins "
                         "are given: resample it first (for example sox IN -r 48000 OUT)"
                         % (path, rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE))


def file_rates(path, input_rate, options):
    """(the rate the plug-ins run at, the output's rate) for an input file at
    `input_rate`: "process_rate" and "output_rate" when given. Only a rate
    the plug-ins run at must lie in the range plug-ins are given."""
    rate = int(options.process_rate or input_rate)
    if rate == input_rate:
        check_file_rate(path, input_rate)
    else:
        from ..effect_rack import MAX_SAMPLE_RATE, MIN_SAMPLE_RATE

        if not MIN_SAMPLE_RATE <= rate <= MAX_SAMPLE_RATE:
            raise ValueError("render.process_rate %d Hz lies outside the %d..%d Hz that plug-ins are given: "
                             "choose a rate in that range" % (rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE))
    from ..features import check_rates

    out_rate = output_rate_of(options, input_rate)
    check_rates(input_rate, rate, out_rate)
    return rate, out_rate


def output_meters(channels, rate, plan):
    """(loudness meter, level meter) for an output; the loudness meter is None
    below its lowest rate unless a loudness target needs it."""
    from .._render_native import LevelMeter, LoudnessMeter

    try:
        loudness = LoudnessMeter(channels, rate)
    except ValueError:
        if plan is not None and plan.lufs:
            raise
        loudness = None   # only informative here: none below the meter's lowest rate
    return loudness, LevelMeter(channels)
